// The file browser driven offscreen over a scripted SFTP client (an in-memory tree), in
// its tab of the workspace: navigation, sorting, filtering, inline rename, delete
// after confirmation, files dropped in and dragged out, the conflict prompt, the tab
// beside the session it was opened from, what closing the tab and the lock do to
// running transfers, names from the server that cannot be saved as they are, and the
// rows of the transfer queue.
#include "session/session.h"
#include "session_harness.h"
#include "ssh/local_names.h"
#include "support/controller_access.h"
#include "support/hostile_names.h"
#include "sync/hlc.h"
#include "ui/screens/file_browser_screen.h"
#include "ui/workspace/workspace.h"
#include "ui/workspace/workspace_tab_bar.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTimer>
#include <QTreeView>
#include <QUrl>
#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;
using ui::FileBrowserScreen;
using ui::RemoteListModel;
using Status = TransferState::Status;

namespace {

const QString kIdentityId = QStringLiteral("11111111-2222-4333-8444-555555555555");

// A remote tree in memory; every operation works on it at once.
class ScriptedSftpClient final : public SftpClient {
public:
    struct Log {
        std::vector<std::pair<QByteArray, QByteArray>> renames;
        std::vector<QByteArray> removed;
        std::vector<ConflictChoice> resolved;
        bool closed = false;
        bool removedPartial = false;
    };

    explicit ScriptedSftpClient(std::shared_ptr<Log> log) : _log(std::move(log)) {
        add("/home/ada", RemoteEntry::Kind::Folder);
        add("/home/ada/logs", RemoteEntry::Kind::Folder);
        add("/home/ada/logs/app.log", RemoteEntry::Kind::File, 2048);
        add("/home/ada/Projects", RemoteEntry::Kind::Folder);
        add("/home/ada/zeta.txt", RemoteEntry::Kind::File, 10);
        add("/home/ada/alpha.bin", RemoteEntry::Kind::File, 5000000);
        add("/home/ada/build.log", RemoteEntry::Kind::File, 700);
        add("/home/ada/.profile", RemoteEntry::Kind::File, 100);
        add("/home/ada/caf\xe9", RemoteEntry::Kind::File, 1);
    }

    void add(const QByteArray& path, RemoteEntry::Kind kind, quint64 size = 0) {
        RemoteEntry e;
        e.name = remoteName(path);
        e.kind = kind;
        e.size = size;
        e.modified = 1700000000 + qint64(_tree.size()) * 60;
        e.permissions = kind == RemoteEntry::Kind::Folder ? 040755 : 0100644;
        e.owner = QStringLiteral("ada");
        _tree.insert(path, e);
    }

    QCoro::Task<SftpReply> connect(SshBackendConfig config) override {
        _log->closed = false;
        password = config.credentials.password.value_or(QString());
        useAgent = config.credentials.useAgent;
        jumps = config.jumps;
        co_return SftpReply{};
    }
    QCoro::Task<SftpPathReply> home() override {
        SftpPathReply r;
        r.path = "/home/ada";
        co_return r;
    }
    QCoro::Task<SftpPathReply> canonical(QByteArray path) override {
        SftpPathReply r;
        QList<QByteArray> parts;
        for (const QByteArray& p : path.split('/')) {
            if (p.isEmpty() || p == ".")
                continue;
            if (p == "..") {
                if (!parts.isEmpty())
                    parts.removeLast();
            } else {
                parts.append(p);
            }
        }
        r.path = "/" + parts.join('/');
        co_return r;
    }
    QCoro::Task<SftpListing> list(QByteArray path) override {
        SftpListing l;
        l.path = path;
        if (path != "/" && (!_tree.contains(path) || _tree[path].kind != RemoteEntry::Kind::Folder)) {
            l.error = QStringLiteral("Could not open %1: No such file").arg(QString::fromUtf8(path));
            co_return l;
        }
        for (auto it = _tree.cbegin(); it != _tree.cend(); ++it)
            if (remoteParent(it.key()) == path && it.key() != path)
                l.entries.append(it.value());
        l.entries.append(_listedOnly.value(path));
        co_return l;
    }
    QCoro::Task<SftpStatReply> stat(QByteArray path) override {
        SftpStatReply r;
        r.exists = _tree.contains(path);
        if (r.exists)
            r.entry = _tree[path];
        co_return r;
    }
    QCoro::Task<SftpReply> makeFolder(QByteArray path) override {
        if (_tree.contains(path))
            co_return SftpReply{QStringLiteral("Could not create %1: Failure").arg(QString::fromUtf8(path))};
        add(path, RemoteEntry::Kind::Folder);
        co_return SftpReply{};
    }
    QCoro::Task<SftpReply> rename(QByteArray from, QByteArray to) override {
        _log->renames.emplace_back(from, to);
        if (!_tree.contains(from))
            co_return SftpReply{QStringLiteral("Could not rename: No such file")};
        RemoteEntry e = _tree.take(from);
        e.name = remoteName(to);
        _tree.insert(to, e);
        co_return SftpReply{};
    }
    QCoro::Task<SftpCountReply> remove(QByteArray path) override {
        SftpCountReply r;
        for (const QByteArray& key : _tree.keys())
            if (key == path || key.startsWith(path + '/')) {
                _tree.remove(key);
                ++r.count;
            }
        _log->removed.push_back(path);
        co_return r;
    }
    QCoro::Task<SftpCountReply> count(QByteArray path) override {
        SftpCountReply r;
        for (const QByteArray& key : _tree.keys())
            if (key == path || key.startsWith(path + '/'))
                ++r.count;
        co_return r;
    }
    QCoro::Task<SftpReply> setPermissions(QByteArray, quint32) override { co_return SftpReply{}; }
    QCoro::Task<SftpReply> makeSymlink(QByteArray, QByteArray) override { co_return SftpReply{}; }
    QCoro::Task<void> close(bool removePartial) override {
        _log->closed = true;
        _log->removedPartial = removePartial;
        for (TransferState& t : _transfers)
            if (!t.finished())
                t.status = Status::Cancelled;
        co_return;
    }

    quint64 enqueue(TransferRequest request) override {
        TransferState t;
        t.id = ++_lastId;
        t.request = request;
        t.status = Status::Running;
        t.totalBytes = 1000;
        _transfers.append(t);
        emit transferChanged(t.id);
        return t.id;
    }
    void cancel(quint64 id) override { set(id, Status::Cancelled); }
    void retry(quint64 id) override { set(id, Status::Running); }
    void resolve(quint64 id, ConflictChoice choice) override {
        _log->resolved.push_back(choice);
        set(id, Status::Done);
    }
    QList<TransferState> transfers() const override { return _transfers; }
    void clearFinished() override {
        for (const TransferState& t : transfers())
            clear(t.id);
    }
    void clear(quint64 id) override {
        const qsizetype at = indexOf(id);
        if (at < 0 || !_transfers[at].finished())
            return;
        _transfers.removeAt(at);
        emit transferChanged(id);
    }

    void set(quint64 id, Status status) {
        _transfers[indexOf(id)].status = status;
        emit transferChanged(id);
    }
    // Replaces what a transfer shows (progress, totals, notes), as a report would.
    void setState(const TransferState& state) {
        _transfers[indexOf(state.id)] = state;
        emit transferChanged(state.id);
    }
    // An entry in a folder's listing that no path of the tree stands for (names a real
    // file system cannot hold).
    void listOnly(const QByteArray& folder, const QByteArray& name,
                  RemoteEntry::Kind kind = RemoteEntry::Kind::File) {
        RemoteEntry e;
        e.name = name;
        e.kind = kind;
        e.permissions = 0100644;
        _listedOnly[folder].append(e);
    }

    QString password;
    bool useAgent = false;
    QList<SshHop> jumps;

private:
    qsizetype indexOf(quint64 id) const {
        for (qsizetype i = 0; i < _transfers.size(); ++i)
            if (_transfers[i].id == id)
                return i;
        return -1;
    }

    std::shared_ptr<Log> _log;
    QMap<QByteArray, RemoteEntry> _tree;
    QHash<QByteArray, QList<RemoteEntry>> _listedOnly;
    QList<TransferState> _transfers;
    quint64 _lastId = 0;
};

std::unique_ptr<Session> localSession() {
    const QString device = QStringLiteral("5f0c2d8e-8a41-4a0b-9d55-2f3a4b6c7d8e");
    return std::make_unique<Session>(QStringLiteral("http://127.0.0.1:9"), QStringLiteral("ada@example.com"),
                                     device, QStringLiteral("Linux PC"), QByteArray(32, '\x01'), nullptr,
                                     std::make_shared<HlcClock>(device, std::nullopt));
}

class FileBrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        Identity password;
        password.id = kIdentityId;
        password.label = QStringLiteral("ada password");
        password.type = IdentityType::Password;
        password.password = QStringLiteral("s3cret");
        ControllerTestAccess(*w.controller).session(localSession()).identities({password});
        host.id = QStringLiteral("0f2b7c1e-5a7d-4c2e-9b1a-3d4e5f607182");
        host.label = QStringLiteral("web-01");
        host.address = QStringLiteral("10.0.0.5");
        host.username = QStringLiteral("ada");
        host.identityId = kIdentityId;

        // The window as the program has it: the stack as the vault tab of a workspace.
        ui::Workspace::Options options;
        options.screenOptions = [this] { return w.scriptedOptions(); };
        options.filesOptions = [this] {
            FileBrowserScreen::Options files;
            files.createClient = [this] {
                auto c = std::make_unique<ScriptedSftpClient>(log);
                client = c.get();
                return c;
            };
            files.downloadFolder = downloads.path();
            files.askConflict = [this](QWidget*, QString name)
                -> QCoro::Task<std::optional<std::pair<ConflictChoice, bool>>> {
                conflictsAsked.append(name);
                co_return conflictAnswer;
            };
            return files;
        };
        ws = new ui::Workspace(*w.scope, w.stack, std::move(options), w.window.get());
        w.window->layout()->addWidget(ws);
        w.scope->hooks.openFiles = [this](ui::AppScope&, const Host& h) { ws->openFiles(h); };
    }

    // Opens the host's files (as the host card's "Files" does) and waits for the list.
    FileBrowserScreen* openScreen() {
        w.scope->hooks.openFiles(*w.scope, host);
        FileBrowserScreen* screen = ws->filesTab(ws->currentIndex());
        EXPECT_NE(screen, nullptr);
        EXPECT_TRUE(waitUntil([&] { return screen->currentPath() == "/home/ada" && !screen->loading(); }));
        return screen;
    }

    // Selects entries of the list by name, as clicks with Ctrl held would.
    static void select(FileBrowserScreen* s, const QList<QByteArray>& wanted) {
        s->list()->selectionModel()->clearSelection();
        const QList<QByteArray> shown = s->shownNames();
        for (const QByteArray& name : wanted)
            s->list()->selectionModel()->select(s->proxy()->index(int(shown.indexOf(name)), 0),
                                                QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }

    static QList<QByteArray> names(std::initializer_list<const char*> list) {
        QList<QByteArray> out;
        for (const char* n : list)
            out.append(QByteArray(n));
        return out;
    }

    SessionWindow w;
    ui::Workspace* ws = nullptr;
    Host host;
    QTemporaryDir downloads;
    std::shared_ptr<ScriptedSftpClient::Log> log = std::make_shared<ScriptedSftpClient::Log>();
    QPointer<ScriptedSftpClient> client;
    QStringList conflictsAsked;
    std::optional<std::pair<ConflictChoice, bool>> conflictAnswer;
};

} // namespace

TEST_F(FileBrowserTest, NavigatesSortsAndFilters) {
    FileBrowserScreen* s = openScreen();
    EXPECT_EQ(client->password, QStringLiteral("s3cret"));
    // Folders first, then names without regard to case; hidden files left out.
    EXPECT_EQ(s->shownNames(), names({"logs", "Projects", "alpha.bin", "build.log", "caf\xe9", "zeta.txt"}));
    EXPECT_EQ(s->pathField()->text(), QStringLiteral("/home/ada"));

    // Size, largest first: folders still lead.
    s->list()->sortByColumn(RemoteListModel::Size, Qt::DescendingOrder);
    const QList<QByteArray> bySize = s->shownNames();
    EXPECT_EQ(bySize.mid(2), names({"alpha.bin", "build.log", "zeta.txt", "caf\xe9"}));
    s->list()->sortByColumn(RemoteListModel::Name, Qt::AscendingOrder);

    // The filter field narrows as it is typed into; hidden files come on request.
    QTest::keyClicks(s->filterField(), QStringLiteral("LOG"));
    EXPECT_EQ(s->shownNames(), names({"logs", "build.log"}));
    s->setFilter({});
    s->setShowHidden(true);
    EXPECT_TRUE(s->shownNames().contains(".profile"));

    // In and out: activating a folder opens it, Up goes back, a typed path is followed.
    const QModelIndex logs = s->proxy()->index(0, RemoteListModel::Name);
    emit s->list()->activated(logs);
    ASSERT_TRUE(waitUntil([&] { return s->currentPath() == "/home/ada/logs"; }));
    EXPECT_EQ(s->shownNames(), names({"app.log"}));
    awaitTask(s->goUp());
    EXPECT_EQ(s->currentPath(), QByteArray("/home/ada"));
    s->pathField()->setFocus();
    s->pathField()->setText(QStringLiteral("Projects/../logs"));
    QTest::keyClick(s->pathField(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return s->currentPath() == "/home/ada/logs"; }));

    // A path that is not there: the server's reason as a notice, the list unchanged.
    awaitTask(s->navigate("/nowhere"));
    EXPECT_EQ(s->currentPath(), QByteArray("/home/ada/logs"));
    EXPECT_TRUE(w.notices->currentText().contains(QStringLiteral("No such file"))) << w.notices->currentText().toStdString();
    EXPECT_EQ(s->pathField()->text(), QStringLiteral("/home/ada/logs"));
}

TEST_F(FileBrowserTest, RenamesInlineWithTheRawName) {
    FileBrowserScreen* s = openScreen();
    s->show();
    const int row = int(s->shownNames().indexOf(QByteArray("caf\xe9")));
    ASSERT_GE(row, 0);
    const QModelIndex index = s->proxy()->index(row, RemoteListModel::Name);
    s->list()->setCurrentIndex(index);
    s->list()->edit(index);
    auto* editor = s->list()->viewport()->findChild<QLineEdit*>();
    ASSERT_TRUE(editor);
    // Typed text beyond ASCII cannot be simulated key by key: it is set as typed.
    editor->setText(QStringLiteral("café.txt"));
    QTest::keyClick(editor, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !log->renames.empty(); }));
    // The old name goes out as the bytes the server gave, the new one as UTF-8.
    EXPECT_EQ(log->renames.front().first, QByteArray("/home/ada/caf\xe9"));
    EXPECT_EQ(log->renames.front().second, QStringLiteral("/home/ada/café.txt").toUtf8());
    ASSERT_TRUE(waitUntil([&] { return s->shownNames().contains(QStringLiteral("café.txt").toUtf8()); }));
}

TEST_F(FileBrowserTest, DeletesOnlyAfterConfirmingWithACount) {
    FileBrowserScreen* s = openScreen();
    w.prompts.confirmAnswers = {false, true};
    awaitTask(s->remove({QByteArray("logs")}));
    ASSERT_EQ(w.prompts.confirmed.size(), 1u);
    EXPECT_TRUE(w.prompts.confirmed.front().text.contains(QStringLiteral("2 items"))) << w.prompts.confirmed.front().text.toStdString();
    EXPECT_TRUE(log->removed.empty());
    EXPECT_TRUE(s->shownNames().contains("logs"));

    awaitTask(s->remove({QByteArray("logs")}));
    EXPECT_EQ(log->removed, std::vector<QByteArray>{"/home/ada/logs"});
    EXPECT_FALSE(s->shownNames().contains("logs"));
}

TEST_F(FileBrowserTest, FilesDroppedInAreUploadedHere) {
    FileBrowserScreen* s = openScreen();
    s->show();
    QTemporaryDir source;
    QFile(source.filePath(QStringLiteral("a.txt"))).open(QIODevice::WriteOnly);
    QDir(source.path()).mkdir(QStringLiteral("folder"));
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(source.filePath(QStringLiteral("a.txt"))),
                  QUrl::fromLocalFile(source.filePath(QStringLiteral("folder")))});
    QWidget* viewport = s->list()->viewport();
    const QPoint at(20, 10);
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &move);
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &drop);

    const QList<TransferState> queued = client->transfers();
    ASSERT_EQ(queued.size(), 2);
    EXPECT_EQ(queued[0].request.direction, TransferRequest::Direction::Upload);
    EXPECT_EQ(queued[0].request.remotePath, QByteArray("/home/ada/a.txt"));
    EXPECT_EQ(queued[1].request.remotePath, QByteArray("/home/ada/folder"));
    EXPECT_EQ(s->queue()->rowCount(), 2);
}

TEST_F(FileBrowserTest, ConflictIsAskedOnceWithApplyToAll) {
    FileBrowserScreen* s = openScreen();
    s->download({QByteArray("zeta.txt"), QByteArray("build.log"), QByteArray("alpha.bin")});
    conflictAnswer = std::make_pair(ConflictChoice::KeepBoth, true);
    client->set(1, Status::Conflict);
    client->set(2, Status::Conflict);
    ASSERT_TRUE(waitUntil([&] { return log->resolved.size() == 2; }));
    EXPECT_EQ(conflictsAsked, QStringList{QStringLiteral("zeta.txt")});
    // Later conflicts take the same answer without asking.
    client->set(3, Status::Conflict);
    ASSERT_TRUE(waitUntil([&] { return log->resolved.size() == 3; }));
    EXPECT_EQ(conflictsAsked.size(), 1);
    for (ConflictChoice c : log->resolved)
        EXPECT_EQ(c, ConflictChoice::KeepBoth);
}

TEST_F(FileBrowserTest, OpensInItsOwnTabBesideTheSessionAndReopensFromTheKeyboard) {
    ui::TerminalScreen* session = ws->openSession(host);
    Host other = host;
    other.id = QStringLiteral("7a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    other.label = QStringLiteral("db-02");
    ws->openSession(other);
    ws->setCurrentIndex(1);

    // From the session's own menu: the files tab opens right of the session's tab.
    session->openFiles();
    ASSERT_EQ(ws->count(), 4);
    EXPECT_EQ(ws->currentIndex(), 2);
    FileBrowserScreen* files = ws->filesTab(2);
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(files->host().id, host.id);
    EXPECT_EQ(ws->tabTitle(2), QStringLiteral("Files — web-01"));
    EXPECT_EQ(ws->tabBar()->look(2).title, QStringLiteral("Files — web-01"));
    EXPECT_EQ(ws->tabBar()->look(2).glyph, ui::WorkspaceTabBar::kFilesGlyph);
    EXPECT_FALSE(ws->tabBar()->look(2).status.isValid());
    EXPECT_EQ(ws->tabTitle(3), QStringLiteral("db-02"));
    EXPECT_EQ(ws->sessionCount(), 2);
    ASSERT_TRUE(waitUntil([&] { return files->currentPath() == "/home/ada" && !files->loading(); }));
    EXPECT_TRUE(files->isVisible());

    // Remembered tabs leave it out; the current tab is counted among the kept ones.
    ws->setCurrentIndex(3);
    const Json layout = ws->layout();
    ASSERT_EQ(layout["tabs"].size(), 2u);
    EXPECT_EQ(layout["current"], 2);

    // Ctrl+Shift+W closes it like any tab (nothing running: no question), Ctrl+Shift+T
    // brings it back as files of the same host.
    ws->setCurrentIndex(2);
    QPointer<FileBrowserScreen> closing = files;
    QTest::keyClick(files->list(), Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(ws->count(), 3);
    EXPECT_TRUE(w.prompts.confirmed.empty());
    ASSERT_TRUE(waitUntil([&] { return closing.isNull() && log->closed; }));
    QTest::keyClick(ws->tab(ws->currentIndex())->activePane()->view(), Qt::Key_T,
                    Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_EQ(ws->count(), 4);
    ASSERT_NE(ws->filesTab(ws->currentIndex()), nullptr);
    EXPECT_EQ(ws->filesTab(ws->currentIndex())->host().id, host.id);
}

// A host behind a jump host that has no identity: the hop's password is asked for as
// the terminal asks it and the client is given the chain; cancelling that prompt
// closes the tab without connecting.
TEST_F(FileBrowserTest, OpensThroughTheJumpHostAskingForItsPassword) {
    Host bastion;
    bastion.id = QStringLiteral("3c9e1f2a-6b7d-4e8f-a1b2-c3d4e5f60718");
    bastion.label = QStringLiteral("bastion");
    bastion.address = QStringLiteral("10.0.0.1");
    bastion.port = 2222;
    bastion.username = QStringLiteral("ops");
    host.jumpHostId = bastion.id;
    ControllerTestAccess(*w.controller).hosts({bastion, host});

    w.prompts.answers = {QStringLiteral("hop secret")};
    openScreen();
    ASSERT_EQ(w.prompts.asked.size(), 1u);
    EXPECT_EQ(w.prompts.asked[0].title, QStringLiteral("Password for ops"));
    EXPECT_EQ(w.prompts.asked[0].detail, QStringLiteral("Jump host \u201cbastion\u201d: ops@10.0.0.1:2222"));
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->password, QStringLiteral("s3cret"));
    ASSERT_EQ(client->jumps.size(), 1);
    EXPECT_EQ(client->jumps[0].name, QStringLiteral("bastion"));
    EXPECT_EQ(client->jumps[0].target.host, QStringLiteral("10.0.0.1"));
    EXPECT_EQ(client->jumps[0].target.port, 2222);
    EXPECT_EQ(client->jumps[0].target.username, QStringLiteral("ops"));
    EXPECT_EQ(client->jumps[0].credentials.password, std::optional<QString>(QStringLiteral("hop secret")));

    // Cancelled at the hop's prompt (no answers left).
    const int tabs = ws->count();
    const QPointer<ScriptedSftpClient> before = client;
    QPointer<FileBrowserScreen> cancelled = ws->openFiles(host);
    ASSERT_TRUE(waitUntil([&] { return cancelled.isNull(); }));
    EXPECT_EQ(w.prompts.asked.size(), 2u);
    EXPECT_EQ(ws->count(), tabs);
    EXPECT_EQ(client, before);
}

// An agent identity signs in with the agent's keys: no password is asked for.
TEST_F(FileBrowserTest, AnAgentIdentitySignsInWithoutAskingForAPassword) {
    Identity agent;
    agent.id = QStringLiteral("7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6");
    agent.label = QStringLiteral("agent");
    agent.type = IdentityType::Agent;
    ControllerTestAccess(*w.controller).identities({agent});
    host.identityId = agent.id;
    ControllerTestAccess(*w.controller).hosts({host});
    openScreen();
    EXPECT_TRUE(w.prompts.asked.empty());
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(client->useAgent);
    EXPECT_TRUE(client->password.isEmpty());
}

TEST_F(FileBrowserTest, ClosingTheTabAsksWhileTransfersRunAndTheLockCancelsThem) {
    FileBrowserScreen* s = openScreen();
    QPointer<FileBrowserScreen> guard = s;
    s->download({QByteArray("alpha.bin")});
    EXPECT_EQ(ws->transferTabs(), 1);

    // The close button and Ctrl+Shift+W ask; "no" keeps the tab and its transfer.
    w.prompts.confirmAnswers = {false, false};
    QTest::mouseClick(ws->tabBar(), Qt::LeftButton, {}, ws->tabBar()->closeRect(1).center());
    QTest::keyClick(s->list(), Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_EQ(w.prompts.confirmed.size(), 2u);
    EXPECT_EQ(w.prompts.confirmed[0].title, QStringLiteral("Stop transfers?"));
    EXPECT_EQ(ws->filesTab(1), s);
    EXPECT_FALSE(log->closed);

    // "Stop and close": the transfer is cancelled and its part file removed.
    w.prompts.confirmAnswers = {true};
    ws->closeTab(1);
    EXPECT_EQ(ws->count(), 1);
    ASSERT_TRUE(waitUntil([&] { return log->closed && guard.isNull(); }));
    EXPECT_TRUE(log->removedPartial);

    // The lock closes every tab: no question, transfers cancelled, parts removed.
    *log = {};
    s = openScreen();
    s->download({QByteArray("alpha.bin")});
    ws->closeAllSessions();
    EXPECT_EQ(ws->count(), 1);
    ASSERT_TRUE(waitUntil([&] { return log->closed; }));
    EXPECT_TRUE(log->removedPartial);
    EXPECT_EQ(w.prompts.confirmed.size(), 3u);
    // Files tabs are not reopened after a lock.
    EXPECT_FALSE(ws->reopenLastClosed());
}

TEST_F(FileBrowserTest, DraggingOutDownloadsWhenTheDropTargetAsks) {
    FileBrowserScreen* s = openScreen();
    select(s, names({"logs", "zeta.txt"}));
    // What the list's drag carries, made as the view makes it at the start of a drag.
    std::unique_ptr<QMimeData> mime(s->proxy()->mimeData(s->list()->selectionModel()->selectedIndexes()));
    ASSERT_NE(mime, nullptr);
    EXPECT_TRUE(mime->hasUrls());
    EXPECT_EQ(mime->formats(), QStringList{QStringLiteral("text/uri-list")});
    // Offered, not fetched: nothing is downloaded while the drag is only under way.
    EXPECT_TRUE(client->transfers().isEmpty());
    // Nor taken back in by the list it came from.
    EXPECT_FALSE(s->model()->canDropMimeData(mime.get(), Qt::CopyAction, -1, -1, {}));

    // The drop target asks: both are downloaded into the drag folder while the caller
    // waits; the folder fails, so only the file is handed over.
    QTimer finisher;
    QObject::connect(&finisher, &QTimer::timeout, [&] {
        for (const TransferState& t : client->transfers())
            if (t.status == Status::Running)
                client->set(t.id, t.request.remotePath.endsWith("logs") ? Status::Failed : Status::Done);
    });
    finisher.start(10);
    const QList<QUrl> urls = mime->urls();
    finisher.stop();
    const QList<TransferState> queued = client->transfers();
    ASSERT_EQ(queued.size(), 2);
    QStringList remotes;
    for (const TransferState& t : queued) {
        EXPECT_EQ(t.request.direction, TransferRequest::Direction::Download);
        EXPECT_TRUE(t.request.localPath.startsWith(s->dragFolder() + QLatin1Char('/'))) << t.request.localPath.toStdString();
        EXPECT_EQ(t.request.onConflict, ConflictChoice::Overwrite);
        remotes.append(QString::fromUtf8(t.request.remotePath));
    }
    remotes.sort();
    EXPECT_EQ(remotes, (QStringList{QStringLiteral("/home/ada/logs"), QStringLiteral("/home/ada/zeta.txt")}));
    ASSERT_EQ(urls.size(), 1);
    EXPECT_TRUE(urls[0].isLocalFile());
    EXPECT_EQ(QFileInfo(urls[0].toLocalFile()).fileName(), QStringLiteral("zeta.txt"));
    EXPECT_TRUE(urls[0].toLocalFile().startsWith(s->dragFolder()));
    // Asked again (another format, the same drop): the same answer, nothing new queued.
    EXPECT_TRUE(mime->data(QStringLiteral("text/uri-list")).startsWith(urls[0].toEncoded()));
    EXPECT_EQ(client->transfers().size(), 2);

    // Closing the tab removes the dragged-out copies.
    const QString folder = s->dragFolder();
    ASSERT_TRUE(QDir(folder).exists());
    ws->closeTab(1);
    ASSERT_TRUE(waitUntil([&] { return !QDir(folder).exists(); }));
}

// The hostile names, each opened from the list as a person does (the row made current,
// Enter pressed): a name that cannot be saved here is refused with its reason and no
// transfer; the others are queued into the download folder under their local names.
// So are names no real file system holds: empty, ".", "..", and one with a "/".
TEST_F(FileBrowserTest, HostileNamesAreRefusedOrMarkedWhenDownloadedAsFiles) {
    std::vector<HostileName> table = hostileNames();
    table.push_back({"", {}, "no name"});
    table.push_back({".", {}, "ends with a dot"});
    table.push_back({"..", {}, "ends with a dot"});
    table.push_back({"../../up.txt", {}, "Windows does not allow"});
    FileBrowserScreen* s = openScreen();
    for (const HostileName& row : table)
        client->listOnly("/home/ada", row.remote);
    s->setShowHidden(true);
    awaitTask(s->refresh());
    for (const HostileName& row : table) {
        SCOPED_TRACE(visibleName(row.remote).toStdString());
        const qsizetype before = client->transfers().size();
        const int at = int(s->shownNames().indexOf(row.remote));
        ASSERT_GE(at, 0);
        s->list()->setCurrentIndex(s->proxy()->index(at, RemoteListModel::Name));
        QTest::keyClick(s->list(), Qt::Key_Return);
        const QList<TransferState> queued = client->transfers();
        if (row.local.isEmpty()) {
            EXPECT_EQ(queued.size(), before);
            const QString notice = w.notices->currentText();
            EXPECT_TRUE(notice.contains(QLatin1String(row.reason))) << notice.toStdString();
            EXPECT_TRUE(notice.contains(QStringLiteral("“%1”").arg(visibleName(row.remote))))
                << notice.toStdString();
            continue;
        }
        ASSERT_EQ(queued.size(), before + 1);
        EXPECT_EQ(queued.last().request.remotePath, joinRemote("/home/ada", row.remote));
        EXPECT_EQ(queued.last().request.localPath, QDir(downloads.path()).filePath(row.local));
    }
}

// "Apply to all" answers the other transfers queued with the one that asked, and no
// transfer queued later or by another action.
TEST_F(FileBrowserTest, ApplyToAllAnswersOnlyItsOwnBatch) {
    FileBrowserScreen* s = openScreen();
    conflictAnswer = std::make_pair(ConflictChoice::Overwrite, true);
    s->download(names({"zeta.txt", "build.log"})); // 1, 2
    s->download(names({"alpha.bin"}));             // 3
    client->set(1, Status::Conflict);
    client->set(3, Status::Conflict);
    client->set(2, Status::Conflict);
    ASSERT_TRUE(waitUntil([&] { return log->resolved.size() == 3; }));
    EXPECT_EQ(conflictsAsked, (QStringList{QStringLiteral("zeta.txt"), QStringLiteral("alpha.bin")}));

    // A later download of a file that was answered for asks again.
    s->download(names({"zeta.txt"})); // 4
    client->set(4, Status::Conflict);
    ASSERT_TRUE(waitUntil([&] { return log->resolved.size() == 4; }));
    EXPECT_EQ(conflictsAsked.size(), 3);
}

// A finished row goes with its Clear button; "Clear finished" takes the rest of the
// finished ones and leaves what still runs.
TEST_F(FileBrowserTest, FinishedRowsAreClearedOneByOneOrAllAtOnce) {
    FileBrowserScreen* s = openScreen();
    s->show();
    s->download(names({"zeta.txt", "build.log", "alpha.bin"}));
    client->set(1, Status::Done);
    client->set(2, Status::Failed);
    const auto rowOf = [&](const QString& name) -> QWidget* {
        for (QWidget* row : s->queue()->findChildren<QWidget*>(QStringLiteral("transferRow")))
            if (row->findChild<QLabel*>(QStringLiteral("transferName"))->text() == name)
                return row;
        return nullptr;
    };
    auto* clearAll = s->queue()->findChild<QPushButton*>(QStringLiteral("clearFinished"));
    ASSERT_NE(clearAll, nullptr);
    EXPECT_TRUE(clearAll->isVisible());
    QWidget* running = rowOf(QStringLiteral("alpha.bin"));
    ASSERT_NE(running, nullptr);
    EXPECT_TRUE(running->findChild<QWidget*>(QStringLiteral("transferClear"))->isHidden());

    QWidget* done = rowOf(QStringLiteral("zeta.txt"));
    ASSERT_NE(done, nullptr);
    auto* clear = done->findChild<QAbstractButton*>(QStringLiteral("transferClear"));
    // New rows are shown once the event loop has laid them out.
    ASSERT_TRUE(waitUntil([&] { return clear->isVisible(); }));
    QTest::mouseClick(clear, Qt::LeftButton);
    EXPECT_EQ(client->transfers().size(), 2);
    EXPECT_EQ(s->queue()->rowCount(), 2);

    QTest::mouseClick(clearAll, Qt::LeftButton);
    ASSERT_EQ(client->transfers().size(), 1);
    EXPECT_EQ(client->transfers().first().id, 3u);
    EXPECT_EQ(s->queue()->rowCount(), 1);
    EXPECT_FALSE(clearAll->isVisible());
}

// A folder's row shows its share once counted, with speed and time left, and how many
// entries were skipped or renamed; Details lists them with their reasons. A file saved
// under another name says which.
TEST_F(FileBrowserTest, AFolderRowShowsItsProgressAndWhatItLeftOut) {
    FileBrowserScreen* s = openScreen();
    s->show();
    s->download(names({"logs", "caf\xe9"}));
    TransferState folder = client->transfers().at(0);
    folder.folder = true;
    folder.filesDone = 120;
    folder.totalFiles = 400;
    folder.doneBytes = 1200000;
    folder.totalBytes = 4000000;
    folder.bytesPerSecond = 1000000;
    folder.notes = {{QStringLiteral("nul.txt"), QStringLiteral("its name is a device name on Windows")},
                    {QStringLiteral("two\u240Alines"), QStringLiteral("its name holds control characters")},
                    {QStringLiteral("caf\uFFFD.txt"),
                     QStringLiteral("its name is not UTF-8: saved as “caf%E9.txt”"), false}};
    folder.skippedEntries = 2;
    folder.renamedEntries = 1;
    client->setState(folder);

    QWidget* row = s->queue()->findChildren<QWidget*>(QStringLiteral("transferRow")).at(0);
    const auto detail = [&] {
        return row->findChild<QLabel*>(QStringLiteral("transferDetail"))->text();
    };
    EXPECT_EQ(
        detail(),
        QStringLiteral("120 of 400 files · 1.2 MB of 4.0 MB · 1.0 MB/s · 2 s left · 2 skipped · 1 renamed"));
    auto* bar = row->findChild<QProgressBar*>();
    EXPECT_EQ(bar->maximum(), 1000);
    EXPECT_EQ(bar->value(), 300);

    auto* details = row->findChild<QPushButton*>(QStringLiteral("transferNotesButton"));
    ASSERT_TRUE(waitUntil([&] { return details->isVisible(); }));
    QTest::mouseClick(details, Qt::LeftButton);
    QDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        dialog = s->window()->findChild<QDialog*>(QStringLiteral("transferNotes"));
        return dialog && dialog->isVisible();
    }));
    QStringList shown;
    for (const QLabel* label : dialog->findChildren<QLabel*>())
        shown.append(label->text());
    for (const TransferNote& note : folder.notes) {
        EXPECT_TRUE(shown.contains(note.entry)) << note.entry.toStdString();
        EXPECT_TRUE(shown.contains(note.skipped ? QStringLiteral("Skipped: ") + note.text : note.text))
            << note.text.toStdString();
    }
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("closeButton")), Qt::LeftButton);
    ASSERT_TRUE(
        waitUntil([&] { return !s->window()->findChild<QDialog*>(QStringLiteral("transferNotes")); }));

    folder.status = Status::Done;
    folder.filesDone = 400;
    folder.doneBytes = 4000000;
    client->setState(folder);
    EXPECT_EQ(detail(), QStringLiteral("Done · 400 files · 4.0 MB · 2 skipped · 1 renamed"));

    // The file whose name is not UTF-8 was saved under its marked name.
    TransferState file = client->transfers().at(1);
    EXPECT_EQ(QFileInfo(file.request.localPath).fileName(), QStringLiteral("caf%E9"));
    file.status = Status::Done;
    file.doneBytes = 1000;
    file.finalTarget = file.request.localPath;
    client->setState(file);
    QWidget* fileRow = s->queue()->findChildren<QWidget*>(QStringLiteral("transferRow")).at(1);
    EXPECT_EQ(fileRow->findChild<QLabel*>(QStringLiteral("transferDetail"))->text(),
              QStringLiteral("Done · 1.0 kB of 1.0 kB · saved as “caf%E9”"));
}
