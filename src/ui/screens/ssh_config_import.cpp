#include "ui/screens/ssh_config_import.h"

#include "common/errors.h"
#include "controller/app_controller.h"
#include "ssh/ssh_key_generator.h"
#include "ui/elements/busy_button.h"
#include "ui/elements/dialog_frame.h"
#include "ui/elements/notices.h"
#include "ui/elements/prompts.h"
#include "ui/elements/text_label.h"
#include "ui/screens/identities_screen.h"
#include "ui/theme/theme.h"

#include <QCheckBox>
#include <QCoroFuture>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QUuid>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>

namespace velmor::ui {

namespace {

QString localUserName() {
    QString name = qEnvironmentVariable("USER");
    if (name.isEmpty())
        name = qEnvironmentVariable("USERNAME");
    return name;
}

QString userOf(const SshConfigHost& h) {
    return h.user.isEmpty() ? localUserName() : h.user;
}

QString shortPath(const QString& path) {
    const QString home = QDir::homePath();
    return path.startsWith(home + QLatin1Char('/')) ? QStringLiteral("~") + path.mid(home.size()) : path;
}

// One entry of a ProxyJump list: "[user@]host[:port]".
struct JumpName {
    QString text; // as written
    QString user;
    QString host;
    qint64 port = 0;
};

JumpName parseJump(const QString& entry) {
    JumpName j;
    j.text = entry.trimmed();
    QString rest = j.text;
    if (const qsizetype at = rest.lastIndexOf(QLatin1Char('@')); at >= 0) {
        j.user = rest.left(at);
        rest = rest.mid(at + 1);
    }
    if (const qsizetype colon = rest.lastIndexOf(QLatin1Char(':')); colon >= 0 && !rest.endsWith(QLatin1Char(']'))) {
        j.port = rest.mid(colon + 1).toLongLong();
        rest = rest.left(colon);
    }
    j.host = rest.startsWith(QLatin1Char('[')) ? rest.mid(1, rest.size() - 2) : rest;
    return j;
}

// The entries of a ProxyJump list, in the order they are passed through.
QList<JumpName> jumpList(const QString& proxyJump) {
    QList<JumpName> names;
    for (const QString& part : proxyJump.split(QLatin1Char(','), Qt::SkipEmptyParts))
        if (!part.trimmed().isEmpty())
            names << parseJump(part);
    return names;
}

QString quoted(const QString& text) {
    return QStringLiteral("\u201c") + text + QStringLiteral("\u201d");
}

} // namespace

bool sameEndpoint(const Host& host, const SshConfigHost& config) {
    return host.address.compare(config.hostName, Qt::CaseInsensitive) == 0 && host.port == config.port &&
           host.username == userOf(config);
}

SshConfigImportDialog::SshConfigImportDialog(AppScope& scope, SshConfigImport read, QWidget* parent)
    : QDialog(parent), _scope(scope), _read(std::move(read)) {
    setObjectName(QStringLiteral("sshConfigImportDialog"));
    DialogFrame frame = makeDialogFrame(this, QStringLiteral("Import from SSH config"), 560, true);
    QWidget* col = frame.contentWidget;
    frame.content->setSpacing(12);
    QLabel* intro = makeMutedText(
        _read.error ? QStringLiteral("~/.ssh/config could not be read: ") + *_read.error
        : _read.hosts.isEmpty()
            ? QStringLiteral("No hosts to import were found in ~/.ssh/config.")
            : QStringLiteral("Choose the hosts to add to the vault. Hosts the vault already has (same address, "
                             "port and user) are left out unless you tick them."),
        col);
    intro->setObjectName(QStringLiteral("importIntro"));
    frame.content->addWidget(intro);

    _vault = _scope.controller.hosts();
    for (int i = 0; i < _read.hosts.size(); ++i) {
        const SshConfigHost& h = _read.hosts[i];
        _entryIds << QUuid::createUuid().toString(QUuid::WithoutBraces);
        const bool duplicate =
            std::any_of(_vault.begin(), _vault.end(), [&](const Host& v) { return sameEndpoint(v, h); });
        _duplicate.append(duplicate);

        auto* row = new QWidget(col);
        row->setObjectName(QStringLiteral("importRow%1").arg(i));
        auto* column = new QVBoxLayout(row);
        column->setContentsMargins(0, 4, 0, 4);
        column->setSpacing(2);
        auto* check = new QCheckBox(h.alias, row);
        check->setFont(uiFont(15, QFont::Medium));
        check->setChecked(!duplicate);
        column->addWidget(check);
        _checks.append(check);

        QStringList details{userOf(h) + QLatin1Char('@') + h.hostName + QLatin1Char(':') + QString::number(h.port)};
        if (!h.proxyJump.isEmpty())
            details << QStringLiteral("Jump host: ") + h.proxyJump;
        for (const PortForward& f : h.forwards)
            details << QStringLiteral("Forward: ") + f.summary();
        if (!h.identityFiles.isEmpty())
            details << QStringLiteral("Key: ") + shortPath(h.identityFiles.first());
        auto* text = new TextLabel(details.join(QLatin1Char('\n')), row);
        text->setFont(monoFont(12.5));
        text->setStyleSheet(QStringLiteral("color: %1; padding-left: 28px;").arg(css(colors::muted)));
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(text);
        if (duplicate) {
            auto* mark = new TextLabel(QStringLiteral("Already in the vault"), row);
            mark->setObjectName(QStringLiteral("duplicateMark"));
            mark->setFont(uiFont(12.5, QFont::Medium));
            mark->setStyleSheet(QStringLiteral("color: %1; padding-left: 28px;").arg(css(colors::amber)));
            column->addWidget(mark);
        }
        auto* jumpNote = new TextLabel(row);
        jumpNote->setObjectName(QStringLiteral("jumpNote"));
        jumpNote->setWordWrap(true);
        jumpNote->setFont(uiFont(12.5));
        jumpNote->setStyleSheet(QStringLiteral("color: %1; padding-left: 28px;").arg(css(colors::amber)));
        jumpNote->hide();
        column->addWidget(jumpNote);
        _jumpNotes.append(jumpNote);
        frame.content->addWidget(row);
        connect(check, &QCheckBox::toggled, this, [this] { refresh(); });
    }
    if (!_read.notes.isEmpty()) {
        auto* notes = makeMutedText(QStringLiteral("Not imported:\n") + _read.notes.join(QLatin1Char('\n')), col, 13);
        notes->setObjectName(QStringLiteral("importNotes"));
        frame.content->addWidget(notes);
    }

    _cancel = new QPushButton(QStringLiteral("Cancel"), this);
    _cancel->setObjectName(QStringLiteral("cancelButton"));
    makeTextButton(_cancel);
    _cancel->setAutoDefault(false);
    _import = new BusyButton(QStringLiteral("Import"), QString(), BusyButton::Mode::ReplaceLabel, 18, this);
    _import->setObjectName(QStringLiteral("importButton"));
    _import->setAutoDefault(false);
    frame.actions->addWidget(_cancel);
    frame.actions->addWidget(_import);
    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(_import, &QPushButton::clicked, this, [this] { importChosen(); });
    refresh();
}

bool SshConfigImportDialog::isChosen(int index) const {
    return _checks.at(index)->isChecked();
}

void SshConfigImportDialog::setChosen(int index, bool chosen) {
    _checks.at(index)->setChecked(chosen);
}

QString SshConfigImportDialog::jumpNote(int index) const {
    return _jumpNotes.at(index)->text();
}

QList<SshConfigImportDialog::JumpPlan> SshConfigImportDialog::planJumps() const {
    const int count = int(_read.hosts.size());
    QList<JumpPlan> plan(count);
    const auto chosen = [&](int k) { return _checks.at(k)->isChecked(); };

    // A ProxyJump entry names a host of the file (by its alias first, then by address)
    // that is ticked or that the vault has, or a vault host (by address); a user or
    // port written with it must match.
    const auto entryHost = [&](int k) -> std::optional<QString> {
        if (chosen(k))
            return _entryIds[k];
        for (const Host& v : _vault)
            if (sameEndpoint(v, _read.hosts[k]))
                return v.id;
        return std::nullopt;
    };
    const auto resolve = [&](const JumpName& j) -> std::optional<QString> {
        const auto fits = [&](const QString& user, qint64 port) {
            return (j.user.isEmpty() || j.user == user) && (j.port == 0 || j.port == port);
        };
        for (int k = 0; k < count; ++k) {
            const SshConfigHost& e = _read.hosts[k];
            if (e.alias.compare(j.host, Qt::CaseInsensitive) == 0 && fits(userOf(e), e.port))
                if (const std::optional<QString> id = entryHost(k))
                    return id;
        }
        for (int k = 0; k < count; ++k) {
            const SshConfigHost& e = _read.hosts[k];
            if (e.hostName.compare(j.host, Qt::CaseInsensitive) == 0 && fits(userOf(e), e.port))
                if (const std::optional<QString> id = entryHost(k))
                    return id;
        }
        for (const Host& v : _vault)
            if (v.address.compare(j.host, Qt::CaseInsensitive) == 0 && fits(v.username, v.port))
                return v.id;
        return std::nullopt;
    };

    // Each list resolved on its own: the ids in order, or why it cannot be.
    for (int k = 0; k < count; ++k) {
        const QList<JumpName> names = jumpList(_read.hosts[k].proxyJump);
        if (!chosen(k) || names.isEmpty())
            continue;
        if (names.size() > kMaxJumpHosts) {
            plan[k].note = QStringLiteral("Its ProxyJump names %1 jump hosts; at most %2 can be chained. Imported "
                                          "without a jump host.")
                               .arg(names.size())
                               .arg(kMaxJumpHosts);
            continue;
        }
        QStringList ids;
        for (const JumpName& j : names) {
            const std::optional<QString> id = resolve(j);
            if (!id) {
                plan[k].note = QStringLiteral("Jump host %1 is neither ticked here nor in the vault. Imported "
                                              "without a jump host.")
                                   .arg(quoted(j.text));
                ids.clear();
                break;
            }
            ids << *id;
        }
        if (ids.isEmpty())
            continue;
        plan[k].jumpHostId = ids.last();
        if (ids.size() > 1)
            plan[k].jumpHostIds = ids;
    }

    // The chains as the vault will hold them: a loop, or one longer than allowed in all
    // (the first hop's own way included), is refused as the host editor refuses it.
    const auto planned = [&](int k) {
        Host h;
        h.id = _entryIds[k];
        h.jumpHostId = plan[k].jumpHostId;
        h.jumpHostIds = plan[k].jumpHostIds;
        return h;
    };
    QList<Host> hosts = _vault;
    for (int k = 0; k < count; ++k)
        if (chosen(k))
            hosts << planned(k);
    for (int k = 0; k < count; ++k) {
        if (!chosen(k) || !plan[k].jumpHostId)
            continue;
        if (const JumpChain chain = jumpChain(planned(k), hosts); chain.problem) {
            plan[k].note = *chain.problem + QStringLiteral(" Imported without a jump host.");
            plan[k].jumpHostId.reset();
            plan[k].jumpHostIds.clear();
        }
    }
    return plan;
}

void SshConfigImportDialog::refresh() {
    const QList<JumpPlan> plan = planJumps();
    for (int i = 0; i < _jumpNotes.size(); ++i) {
        _jumpNotes[i]->setText(plan[i].note);
        _jumpNotes[i]->setVisible(!plan[i].note.isEmpty());
    }
    const auto chosen = std::count_if(_checks.begin(), _checks.end(), [](QCheckBox* c) { return c->isChecked(); });
    _import->setText(chosen == 1 ? QStringLiteral("Import 1 host") : QStringLiteral("Import %1 hosts").arg(chosen));
    _import->setEnabled(chosen > 0 && !_importing);
    _import->setBusy(_importing);
    _cancel->setEnabled(!_importing);
    for (QCheckBox* c : std::as_const(_checks))
        c->setEnabled(!_importing);
}

QCoro::Task<std::optional<QString>> SshConfigImportDialog::identityFor(const SshConfigHost& host,
                                                                        QStringList& problems) {
    // The first key file that exists, as ssh would try it first; only a regular file is
    // read (a FIFO would hold the window until something writes to it).
    QString path;
    for (const QString& file : host.identityFiles)
        if (QFileInfo(file).isFile()) {
            path = file;
            break;
        }
    if (path.isEmpty())
        co_return std::nullopt;
    // A copy: co_return moves from a value of another type than the task's, and this
    // one stays in the map for the next host that names the file.
    if (const auto known = _identityByFile.constFind(path); known != _identityByFile.cend())
        co_return std::optional<QString>(known.value());

    const KeyFileResult read = readKeyFile(path);
    if (!read.text) {
        problems << host.alias + QStringLiteral(": ") + *read.error;
        co_return std::nullopt;
    }
    QPointer<SshConfigImportDialog> self(this);
    std::optional<QString> passphrase;
    for (int attempt = 0;; ++attempt) {
        std::optional<QString> failure;
        try {
            co_await checkPrivateKeyAsync(*read.text, passphrase);
        } catch (const std::exception& e) {
            failure = errorText(e);
        }
        if (!self)
            co_return std::nullopt;
        if (!failure)
            break;
        const bool asks = failure->contains(QLatin1String("encrypted")) || failure->contains(QLatin1String("passphrase"));
        if (asks && attempt == 3) {
            problems << host.alias + QStringLiteral(": the passphrase for ") + shortPath(path) +
                            QStringLiteral(" was wrong; imported without its key.");
            co_return std::nullopt;
        }
        if (!asks) {
            problems << host.alias + QStringLiteral(": ") + shortPath(path) + QStringLiteral(" could not be read: ") +
                            *failure;
            co_return std::nullopt;
        }
        PasswordRequest request;
        request.title = (passphrase ? QStringLiteral("Wrong passphrase for ") : QStringLiteral("Passphrase for ")) +
                        QFileInfo(path).fileName();
        request.detail = shortPath(path);
        request.fieldLabel = QStringLiteral("Passphrase");
        request.confirmLabel = QStringLiteral("Import");
        passphrase = co_await _scope.prompts.askPassword(this, request);
        if (!self)
            co_return std::nullopt;
        if (!passphrase) {
            problems << host.alias + QStringLiteral(": no passphrase given for ") + shortPath(path) +
                            QStringLiteral("; imported without its key.");
            co_return std::nullopt;
        }
    }
    Identity identity;
    identity.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    identity.label = QFileInfo(path).fileName();
    identity.type = IdentityType::Key;
    identity.privateKeyPem = read.text->trimmed();
    identity.passphrase = passphrase;
    const Identity saved = co_await _scope.controller.saveIdentity(identity);
    if (!self)
        co_return std::nullopt;
    _identityByFile.insert(path, saved.id);
    co_return saved.id;
}

QCoro::Task<void> SshConfigImportDialog::importChosen() {
    if (_importing)
        co_return;
    _importing = true;
    refresh();
    QPointer<SshConfigImportDialog> self(this);
    AppController& controller = _scope.controller;

    QList<int> chosen;
    for (int i = 0; i < _checks.size(); ++i)
        if (_checks[i]->isChecked())
            chosen << i;
    const QList<JumpPlan> plan = planJumps();
    QStringList problems;
    int imported = 0;
    try {
        for (int i : std::as_const(chosen)) {
            const SshConfigHost& c = _read.hosts[i];
            Host host;
            host.id = _entryIds[i];
            host.label = c.alias;
            host.address = c.hostName;
            host.port = c.port;
            host.username = userOf(c);
            host.forwards = c.forwards;
            host.jumpHostId = plan[i].jumpHostId;
            host.jumpHostIds = plan[i].jumpHostIds;
            if (!plan[i].note.isEmpty())
                problems << c.alias + QStringLiteral(": ") + plan[i].note;
            host.identityId = co_await identityFor(c, problems);
            if (!self)
                co_return;
            co_await controller.saveHost(host);
            if (!self)
                co_return;
            ++imported;
        }
    } catch (const std::exception& e) {
        if (!self)
            co_return;
        problems << QStringLiteral("Could not save: ") + errorText(e);
    }
    _importing = false;
    _outcome = imported == 1 ? QStringLiteral("Imported 1 host.") : QStringLiteral("Imported %1 hosts.").arg(imported);
    if (!problems.isEmpty())
        _outcome += QLatin1Char(' ') + problems.join(QLatin1Char(' '));
    _scope.notices.show(_outcome);
    refresh();
    accept();
}

QCoro::Task<void> showSshConfigImport(AppScope& scope, QWidget* parent) {
    // One read at a time: a second click while the files are read opens nothing more.
    static bool reading = false;
    if (reading)
        co_return;
    reading = true;
    QPointer<QWidget> owner(parent);
    const QString home = QDir::homePath();
    // The files may be slow to read (a network home folder, a large include tree): the
    // window stays responsive meanwhile.
    QFuture<SshConfigImport> read =
        QtConcurrent::run([home] { return readSshConfig(home + QStringLiteral("/.ssh/config"), home); });
    SshConfigImport result = co_await read;
    reading = false;
    // The screen that asked may be gone, and the vault locked, by now.
    if (!owner || !scope.controller.isUnlocked())
        co_return;
    auto* dialog = new SshConfigImportDialog(scope, std::move(result), owner);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    co_await awaitDialog(dialog);
}

} // namespace velmor::ui
