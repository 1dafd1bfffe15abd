#include "ui/screens/ssh_config_import.h"

#include "common/errors.h"
#include "controller/app_controller.h"
#include "ssh/ssh_key_generator.h"
#include "ui/elements/busy_button.h"
#include "ui/elements/dialog_frame.h"
#include "ui/elements/notices.h"
#include "ui/elements/prompts.h"
#include "ui/screens/identities_screen.h"
#include "ui/theme/theme.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QUuid>
#include <QVBoxLayout>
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

// ProxyJump "[user@]host[:port]"; only a single hop is taken (the last of a list is
// the one this host is reached through directly).
struct JumpName {
    QString user;
    QString host;
    qint64 port = 0;
};

JumpName parseJump(const QString& text) {
    JumpName j;
    QString rest = text.split(QLatin1Char(',')).last().trimmed();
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
    frame.content->addWidget(makeMutedText(
        _read.hosts.isEmpty()
            ? QStringLiteral("No hosts to import were found in ~/.ssh/config.")
            : QStringLiteral("Choose the hosts to add to the vault. Hosts the vault already has (same address, "
                             "port and user) are left out unless you tick them."),
        col));

    const QList<Host> vault = _scope.controller.hosts();
    for (int i = 0; i < _read.hosts.size(); ++i) {
        const SshConfigHost& h = _read.hosts[i];
        const bool duplicate =
            std::any_of(vault.begin(), vault.end(), [&](const Host& v) { return sameEndpoint(v, h); });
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
        auto* text = new QLabel(details.join(QLatin1Char('\n')), row);
        text->setFont(monoFont(12.5));
        text->setStyleSheet(QStringLiteral("color: %1; padding-left: 28px;").arg(css(colors::muted)));
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(text);
        if (duplicate) {
            auto* mark = new QLabel(QStringLiteral("Already in the vault"), row);
            mark->setObjectName(QStringLiteral("duplicateMark"));
            mark->setFont(uiFont(12.5, QFont::Medium));
            mark->setStyleSheet(QStringLiteral("color: %1; padding-left: 28px;").arg(css(colors::amber)));
            column->addWidget(mark);
        }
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

void SshConfigImportDialog::refresh() {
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
    // The first key file that exists, as ssh would try it first.
    QString path;
    for (const QString& file : host.identityFiles)
        if (QFileInfo::exists(file)) {
            path = file;
            break;
        }
    if (path.isEmpty())
        co_return std::nullopt;
    if (const auto known = _identityByFile.find(path); known != _identityByFile.end())
        co_return known.value();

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
        if (!asks || attempt == 3) {
            problems << host.alias + QStringLiteral(": ") + shortPath(path) + QStringLiteral(" could not be read: ") +
                            *failure;
            co_return std::nullopt;
        }
        PasswordRequest request;
        request.title = QStringLiteral("Passphrase for ") + QFileInfo(path).fileName();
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

    // Ids first, so a jump host imported in the same go can be named.
    QList<int> chosen;
    QHash<QString, QString> idByAlias;
    for (int i = 0; i < _checks.size(); ++i)
        if (_checks[i]->isChecked()) {
            chosen << i;
            idByAlias.insert(_read.hosts[i].alias.toLower(), QUuid::createUuid().toString(QUuid::WithoutBraces));
        }
    QStringList problems;
    int imported = 0;
    try {
        for (int i : std::as_const(chosen)) {
            const SshConfigHost& c = _read.hosts[i];
            Host host;
            host.id = idByAlias.value(c.alias.toLower());
            host.label = c.alias;
            host.address = c.hostName;
            host.port = c.port;
            host.username = userOf(c);
            host.forwards = c.forwards;
            if (!c.proxyJump.isEmpty()) {
                const JumpName jump = parseJump(c.proxyJump);
                std::optional<QString> id;
                if (idByAlias.contains(jump.host.toLower()))
                    id = idByAlias.value(jump.host.toLower());
                for (const Host& v : controller.hosts()) {
                    if (id)
                        break;
                    if (v.address.compare(jump.host, Qt::CaseInsensitive) == 0 &&
                        (jump.port == 0 || v.port == jump.port) && (jump.user.isEmpty() || v.username == jump.user))
                        id = v.id;
                }
                if (id)
                    host.jumpHostId = id;
                else
                    problems << c.alias + QStringLiteral(": jump host ") + c.proxyJump +
                                    QStringLiteral(" is not in the vault; choose it in the host's settings.");
            }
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
    const QString home = QDir::homePath();
    auto* dialog = new SshConfigImportDialog(scope, readSshConfig(home + QStringLiteral("/.ssh/config"), home), parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    co_await awaitDialog(dialog);
}

} // namespace velmor::ui
