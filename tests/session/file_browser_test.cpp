// The file browser driven offscreen over a scripted SFTP client (an in-memory tree):
// navigation, sorting, filtering, inline rename, delete after confirmation, files
// dropped in, the conflict prompt, and what Back and the lock do to running transfers.
#include "session/session.h"
#include "session_harness.h"
#include "support/controller_access.h"
#include "sync/hlc.h"
#include "ui/screens/file_browser_screen.h"

#include <QAbstractItemView>
#include <QLineEdit>
#include <QMimeData>
#include <QSortFilterProxyModel>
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
        t.id = quint64(_transfers.size()) + 1;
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
    void clearFinished() override {}

    void set(quint64 id, Status status) {
        _transfers[qsizetype(id - 1)].status = status;
        emit transferChanged(id);
    }

    QString password;

private:
    std::shared_ptr<Log> _log;
    QMap<QByteArray, RemoteEntry> _tree;
    QList<TransferState> _transfers;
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
    }

    FileBrowserScreen* openScreen() {
        Host h;
        h.id = QStringLiteral("0f2b7c1e-5a7d-4c2e-9b1a-3d4e5f607182");
        h.label = QStringLiteral("web-01");
        h.address = QStringLiteral("10.0.0.5");
        h.username = QStringLiteral("ada");
        h.identityId = kIdentityId;
        FileBrowserScreen::Options options;
        options.createClient = [this] {
            auto c = std::make_unique<ScriptedSftpClient>(log);
            client = c.get();
            return c;
        };
        options.downloadFolder = downloads.path();
        options.askConflict = [this](QWidget*, QString name) -> QCoro::Task<std::optional<std::pair<ConflictChoice, bool>>> {
            conflictsAsked.append(name);
            co_return conflictAnswer;
        };
        ui::openFileBrowser(*w.scope, h, options);
        auto* screen = qobject_cast<FileBrowserScreen*>(w.stack->top());
        EXPECT_TRUE(waitUntil([&] { return screen->currentPath() == "/home/ada" && !screen->loading(); }));
        return screen;
    }

    static QList<QByteArray> names(std::initializer_list<const char*> list) {
        QList<QByteArray> out;
        for (const char* n : list)
            out.append(QByteArray(n));
        return out;
    }

    SessionWindow w;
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

TEST_F(FileBrowserTest, BackAsksWhileTransfersRunAndTheLockCancelsThem) {
    FileBrowserScreen* s = openScreen();
    s->download({QByteArray("alpha.bin")});
    w.prompts.confirmAnswers = {false};
    awaitTask(s->goBack());
    EXPECT_EQ(w.prompts.confirmed.size(), 1u);
    EXPECT_EQ(w.stack->top(), s);
    EXPECT_FALSE(log->closed);

    // Locking closes every screen above the first: no question, transfers cancelled
    // and their partial files removed.
    w.stack->closeAllAboveFirst();
    ASSERT_TRUE(waitUntil([&] { return log->closed; }));
    EXPECT_TRUE(log->removedPartial);
    EXPECT_EQ(w.prompts.confirmed.size(), 1u);
}
