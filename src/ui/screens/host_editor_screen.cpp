#include "ui/screens/host_editor_screen.h"

#include "common/errors.h"
#include "controller/app_controller.h"
#include "ui/elements/card.h"
#include "ui/elements/drop_down.h"
#include "ui/elements/elided_label.h"
#include "ui/elements/icons.h"
#include "ui/elements/notices.h"
#include "ui/elements/primary_button.h"
#include "ui/elements/screen_stack.h"
#include "ui/elements/scroll_column.h"
#include "ui/elements/switch.h"
#include "ui/elements/text_field.h"
#include "ui/elements/title_bar.h"
#include "ui/screens/forwards_editor.h"
#include "ui/screens/jump_hops.h"
#include "ui/theme/theme.h"

#include <QHBoxLayout>
#include <algorithm>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QUuid>
#include <QVBoxLayout>

namespace velmor::ui {

QStringList parseTags(const QString& text) {
    QStringList tags;
    for (const QString& piece : text.split(QLatin1Char(','))) {
        const QString tag = piece.trimmed();
        if (!tag.isEmpty())
            tags << tag;
    }
    return tags;
}

namespace {

std::optional<QString> checkAddress(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("Hostname is required");
    if (trimmed.contains(QLatin1Char(' ')))
        return QStringLiteral("Hostname cannot contain spaces");
    return std::nullopt;
}

std::optional<QString> checkUsername(const QString& text) {
    if (text.trimmed().isEmpty())
        return QStringLiteral("Username is required");
    return std::nullopt;
}

std::optional<int> parsePort(const QString& text) {
    bool ok = false;
    const int port = text.trimmed().toInt(&ok, 10);
    if (!ok || port < 1 || port > 65535)
        return std::nullopt;
    return port;
}

std::optional<QString> checkPort(const QString& text) {
    if (!parsePort(text))
        return QStringLiteral("Invalid");
    return std::nullopt;
}

} // namespace

HostEditorScreen::HostEditorScreen(AppScope& scope, std::optional<Host> host, QWidget* parent)
    : QWidget(parent), _scope(scope), _host(std::move(host)) {
    setObjectName(QStringLiteral("hostEditorScreen"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* bar = new TitleBar(isEditing() ? QStringLiteral("Edit host") : QStringLiteral("New host"), this);
    bar->addBackButton([this] { close(); });
    outer->addWidget(bar);
    auto* page = new ScrollColumn(760, QMargins(20, 4, 20, 32), false, this);
    outer->addWidget(page, 1);
    QWidget* col = page->columnWidget();

    page->add(new SectionLabel(QStringLiteral("Connection"), col));
    page->addSpacing(12);

    _label = new TextField(QStringLiteral("Label"), col);
    _label->setObjectName(QStringLiteral("labelField"));
    _label->setHint(QStringLiteral("Production web server"));
    _label->setLeadingIcon(icons::label);
    _label->setMaxLength(256);
    page->add(_label);
    page->addSpacing(14);

    _address = new TextField(QStringLiteral("Hostname or IP"), col);
    _address->setObjectName(QStringLiteral("addressField"));
    _address->setHint(QStringLiteral("web-01.example.com"));
    _address->setLeadingIcon(icons::dns);
    _address->input()->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoPredictiveText |
                                           Qt::ImhNoAutoUppercase);
    _address->setValidator(checkAddress);
    _address->setMaxLength(255); // the longest DNS name is 253
    page->add(_address);
    page->addSpacing(14);

    auto* pair = new QWidget(col);
    auto* pairRow = new QHBoxLayout(pair);
    pairRow->setContentsMargins(0, 0, 0, 0);
    pairRow->setSpacing(12);
    _username = new TextField(QStringLiteral("Username"), pair);
    _username->setObjectName(QStringLiteral("usernameField"));
    _username->setLeadingIcon(icons::person);
    _username->input()->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    _username->setValidator(checkUsername);
    _username->setMaxLength(256);
    _port = new TextField(QStringLiteral("Port"), pair);
    _port->setObjectName(QStringLiteral("portField"));
    _port->input()->setInputMethodHints(Qt::ImhDigitsOnly);
    _port->setValidator(checkPort);
    pairRow->addWidget(_username, 2, Qt::AlignTop);
    pairRow->addWidget(_port, 1, Qt::AlignTop);
    page->add(pair);
    page->addSpacing(14);

    _tags = new TextField(QStringLiteral("Tags"), col);
    _tags->setObjectName(QStringLiteral("tagsField"));
    _tags->setHint(QStringLiteral("production, eu-west"));
    _tags->setLeadingIcon(icons::tag);
    page->add(_tags);
    page->addSpacing(28);

    page->add(new SectionLabel(QStringLiteral("Authentication"), col));
    page->addSpacing(12);

    _identity = new DropDown(col);
    _identity->setObjectName(QStringLiteral("identityDropDown"));
    _identity->setAccessibleName(QStringLiteral("Identity"));
    page->add(_identity);
    page->addSpacing(8);

    auto* tools = new QWidget(col);
    auto* toolsRow = new QHBoxLayout(tools);
    toolsRow->setContentsMargins(0, 0, 0, 0);
    toolsRow->setSpacing(4);
    _manage =
        new QPushButton(makeIcon(icons::add, colors::primary), QStringLiteral("Manage identities"), tools);
    _manage->setObjectName(QStringLiteral("manageIdentitiesButton"));
    makeTextButton(_manage);
    _generate =
        new QPushButton(makeIcon(icons::autoAwesome, colors::primary), QStringLiteral("Generate key"), tools);
    _generate->setObjectName(QStringLiteral("generateKeyButton"));
    makeTextButton(_generate);
    toolsRow->addWidget(_manage);
    toolsRow->addWidget(_generate);
    toolsRow->addStretch();
    page->add(tools);
    page->addSpacing(16);

    // Always connected: a bordered panel whose whole row toggles the switch.
    auto* panel = new Card(col);
    panel->setObjectName(QStringLiteral("alwaysConnectedPanel"));
    panel->setPadding(16, 14, 16, 14);
    auto* panelBody = new QWidget(panel);
    auto* panelRow = new QHBoxLayout(panelBody);
    panelRow->setContentsMargins(0, 0, 0, 0);
    panelRow->setSpacing(14);
    _bolt = new IconLabel(icons::bolt, 24, colors::muted, panelBody);
    panelRow->addWidget(_bolt, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto* switchTitle = new ElidedLabel(QStringLiteral("Always connected"), 1, panelBody);
    switchTitle->setFont(uiFont(15, QFont::Medium));
    auto* switchText = new ElidedLabel(
        QStringLiteral("Keep the session alive and reconnect automatically when the connection drops."), 0,
        panelBody);
    switchText->setFont(uiFont(13));
    switchText->setLineHeight(1.3);
    switchText->setColor(colors::muted);
    texts->addWidget(switchTitle);
    texts->addWidget(switchText);
    panelRow->addLayout(texts, 1);
    _switch = new Switch(panelBody);
    _switch->setObjectName(QStringLiteral("alwaysConnectedSwitch"));
    _switch->setAccessibleName(QStringLiteral("Always connected"));
    panelRow->addWidget(_switch, 0, Qt::AlignVCenter);
    panel->addRow(panelBody);
    panel->setClickable(true);
    panel->setFocusPolicy(Qt::NoFocus);
    page->add(panel);
    page->addSpacing(28);

    page->add(new SectionLabel(QStringLiteral("Jump host"), col));
    page->addSpacing(12);
    _jump = new DropDown(col);
    _jump->setObjectName(QStringLiteral("jumpHostDropDown"));
    _jump->setAccessibleName(QStringLiteral("Jump host"));
    page->add(_jump);
    page->addSpacing(6);
    auto* jumpNote = new ElidedLabel(
        QStringLiteral("Connect through another host of the vault. Each jump host signs in with its own "
                       "identity and its own remembered host key."),
        0, col);
    jumpNote->setFont(uiFont(13));
    jumpNote->setColor(colors::muted);
    page->add(jumpNote);
    _jumpChain = new ElidedLabel(QString(), 0, col);
    _jumpChain->setObjectName(QStringLiteral("jumpHostChain"));
    _jumpChain->setFont(uiFont(13));
    _jumpChain->setColor(colors::onSurface);
    _jumpChain->hide();
    page->add(_jumpChain);
    _jumpError = new ElidedLabel(QString(), 0, col);
    _jumpError->setObjectName(QStringLiteral("jumpHostError"));
    _jumpError->setFont(uiFont(13));
    _jumpError->setColor(colors::error);
    _jumpError->hide();
    page->add(_jumpError);
    page->addSpacing(16);

    // Agent forwarding: off unless chosen, with what it exposes.
    auto* agentPanel = new Card(col);
    agentPanel->setObjectName(QStringLiteral("agentForwardingPanel"));
    agentPanel->setPadding(16, 14, 16, 14);
    auto* agentBody = new QWidget(agentPanel);
    auto* agentRow = new QHBoxLayout(agentBody);
    agentRow->setContentsMargins(0, 0, 0, 0);
    agentRow->setSpacing(14);
    auto* agentTexts = new QVBoxLayout;
    agentTexts->setSpacing(3);
    auto* agentTitle = new ElidedLabel(QStringLiteral("Agent forwarding"), 1, agentBody);
    agentTitle->setFont(uiFont(15, QFont::Medium));
    auto* agentText = new ElidedLabel(
        QStringLiteral("While connected, this server can ask your SSH agent to sign with your keys, so whoever "
                       "controls it can use them too."),
        0, agentBody);
    agentText->setFont(uiFont(13));
    agentText->setLineHeight(1.3);
    agentText->setColor(colors::muted);
    agentTexts->addWidget(agentTitle);
    agentTexts->addWidget(agentText);
    agentRow->addLayout(agentTexts, 1);
    _agentSwitch = new Switch(agentBody);
    _agentSwitch->setObjectName(QStringLiteral("agentForwardingSwitch"));
    _agentSwitch->setAccessibleName(QStringLiteral("Agent forwarding"));
    agentRow->addWidget(_agentSwitch, 0, Qt::AlignVCenter);
    agentPanel->addRow(agentBody);
    agentPanel->setClickable(true);
    agentPanel->setFocusPolicy(Qt::NoFocus);
    page->add(agentPanel);
    connect(agentPanel, &Card::clicked, _agentSwitch, &QAbstractButton::click);
    page->addSpacing(28);

    page->add(new SectionLabel(QStringLiteral("Port forwarding"), col));
    page->addSpacing(12);
    _forwards = new ForwardsEditor(col);
    page->add(_forwards);
    page->addSpacing(28);

    _submit =
        new PrimaryButton(isEditing() ? QStringLiteral("Save changes") : QStringLiteral("Add host"), col);
    _submit->setObjectName(QStringLiteral("saveButton"));
    page->add(_submit);

    // Initial values.
    if (_host) {
        _label->setText(_host->label);
        _address->setText(_host->address);
        _port->setText(QString::number(_host->port));
        _username->setText(_host->username);
        _tags->setText(_host->tags.join(QStringLiteral(", ")));
        _identityId = _host->identityId.value_or(QString());
        _alwaysConnected = _host->alwaysConnected;
        _forwards->setForwards(_host->forwards);
        _jumpHostId = _host->jumpHostId.value_or(QString());
        _agentSwitch->setChecked(_host->agentForwarding);
    } else {
        _port->setText(QStringLiteral("22"));
    }
    _switch->setChecked(_alwaysConnected);
    setAlwaysConnected(_alwaysConnected);

    // Enter moves to the next field; in Tags it saves.
    connect(_label, &TextField::submitted, this, [this] { _address->setFocus(Qt::TabFocusReason); });
    connect(_address, &TextField::submitted, this, [this] { _username->setFocus(Qt::TabFocusReason); });
    connect(_username, &TextField::submitted, this, [this] { _port->setFocus(Qt::TabFocusReason); });
    connect(_port, &TextField::submitted, this, [this] { _tags->setFocus(Qt::TabFocusReason); });
    connect(_tags, &TextField::submitted, this, [this] { save(); });
    connect(_submit, &QPushButton::clicked, this, [this] { save(); });
    connect(_identity, &QComboBox::activated, this,
            [this](int index) { _identityId = _identity->itemData(index).toString(); });
    connect(_switch, &QAbstractButton::toggled, this, &HostEditorScreen::setAlwaysConnected);
    connect(panel, &Card::clicked, _switch, &QAbstractButton::click);
    connect(_manage, &QPushButton::clicked, this, [this] { manageIdentities(); });
    connect(_generate, &QPushButton::clicked, this, [this] { generateKey(); });
    connect(&_scope.controller, &AppController::changed, this, &HostEditorScreen::refreshIdentities);
    connect(&_scope.controller, &AppController::changed, this, &HostEditorScreen::refreshJumpHosts);
    connect(_jump, &QComboBox::activated, this, [this](int index) {
        _jumpHostId = _jump->itemData(index).toString();
        _jumpError->hide();
        refreshJumpChain();
    });

    addCloseShortcuts(this, [this] { close(); });
    auto* saveKeys = new QShortcut(QKeySequence::Save, this);
    saveKeys->setContext(Qt::WindowShortcut);
    connect(saveKeys, &QShortcut::activated, this, [this] { save(); });

    setTabOrder(_label->input(), _address->input());
    setTabOrder(_address->input(), _username->input());
    setTabOrder(_username->input(), _port->input());
    setTabOrder(_port->input(), _tags->input());
    setTabOrder(_tags->input(), _identity);
    setTabOrder(_identity, _manage);
    setTabOrder(_manage, _generate);
    setTabOrder(_generate, _switch);
    setTabOrder(_switch, _jump);
    setTabOrder(_jump, _agentSwitch);
    setTabOrder(_agentSwitch, _forwards);
    setTabOrder(_forwards, _submit);
    setFocusProxy(_label);

    refreshIdentities();
    refreshJumpHosts();
}

void HostEditorScreen::refreshJumpHosts() {
    QStringList texts{QStringLiteral("None: connect directly")};
    QStringList values{QString()};
    for (const Host& other : _scope.controller.hosts()) {
        if (_host && other.id == _host->id)
            continue;
        texts << other.label + QStringLiteral(" \u00b7 ") + other.endpoint();
        values << other.id;
    }
    _jump->setEntries(texts, values);
    if (_jumpHostId.isEmpty() || !_jump->selectValue(_jumpHostId))
        _jump->setCurrentIndex(0);
    refreshJumpChain();
}

void HostEditorScreen::refreshJumpChain() {
    QStringList names;
    if (_host && _host->jumpHostIds.size() > 1 && _host->jumpHostIds.last() == _jumpHostId) {
        const QList<Host> hosts = _scope.controller.hosts();
        for (const QString& id : namedJumpHosts(*_host)) {
            const auto found = std::find_if(hosts.begin(), hosts.end(), [&](const Host& h) { return h.id == id; });
            names << (found == hosts.end() ? QStringLiteral("?") : hopName(*found));
        }
    }
    _jumpChain->setText(names.isEmpty() ? QString()
                                        : QStringLiteral("Goes through %1, in that order.")
                                              .arg(names.join(QStringLiteral(", then "))));
    _jumpChain->setVisible(!names.isEmpty());
}

void HostEditorScreen::refreshIdentities() {
    QStringList texts{QStringLiteral("Ask for password on connect")};
    QStringList values{QString()};
    for (const Identity& identity : _scope.controller.identities()) {
        texts << identity.label + QStringLiteral(" · ") +
                     (identity.type == IdentityType::Key     ? QStringLiteral("key")
                      : identity.type == IdentityType::Agent ? QStringLiteral("SSH agent")
                                                             : QStringLiteral("password"));
        values << identity.id;
    }
    _identity->setEntries(texts, values);
    // The chosen id while an identity has it; otherwise the first entry. The choice
    // itself is kept, so an identity that comes back is shown again.
    if (_identityId.isEmpty() || !_identity->selectValue(_identityId))
        _identity->setCurrentIndex(0);
    _manage->setEnabled(static_cast<bool>(_scope.hooks.openIdentities));
    _generate->setEnabled(static_cast<bool>(_scope.hooks.generateKey));
}

void HostEditorScreen::setAlwaysConnected(bool on) {
    _alwaysConnected = on;
    _bolt->setColor(on ? colors::amber : colors::muted);
}

QCoro::Task<void> HostEditorScreen::save() {
    if (_saving)
        co_return;
    if (!TextField::validateAll({_address, _username, _port}))
        co_return;
    const std::optional<QList<PortForward>> forwards = _forwards->forwards();
    if (!forwards)
        co_return;
    AppController& controller = _scope.controller;
    // A jump host that is gone is dropped (as the identity is); a loop or a chain too
    // long is refused here, before anything is saved.
    std::optional<QString> jumpHostId;
    QList<Host> others = controller.hosts();
    if (!_jumpHostId.isEmpty() &&
        std::any_of(others.begin(), others.end(), [&](const Host& h) { return h.id == _jumpHostId; }))
        jumpHostId = _jumpHostId;
    setFocus(Qt::OtherFocusReason);
    const qint64 now = controller.clock().nowMillis();

    // An edit starts from the record as read, so settings this form does not show
    // (and keys of newer versions) are kept.
    Host host = _host.value_or(Host{});
    host.id = _host ? _host->id : QUuid::createUuid().toString(QUuid::WithoutBraces);
    host.address = _address->text().trimmed();
    host.label = _label->text().trimmed().isEmpty() ? host.address : _label->text().trimmed();
    host.port = parsePort(_port->text()).value_or(22);
    host.username = _username->text().trimmed();
    host.identityId.reset();
    if (const std::optional<Identity> identity = controller.identityById(_identityId))
        host.identityId = identity->id;
    host.tags = parseTags(_tags->text());
    host.alwaysConnected = _alwaysConnected;
    host.forwards = *forwards;
    host.jumpHostId = jumpHostId;
    // A list of hops stays only while it still ends at the jump host chosen.
    if (!jumpHostId || host.jumpHostIds.isEmpty() || host.jumpHostIds.last() != *jumpHostId)
        host.jumpHostIds.clear();
    host.agentForwarding = _agentSwitch->isChecked();
    others.removeIf([&](const Host& h) { return h.id == host.id; });
    if (const JumpChain chain = jumpChain(host, others); chain.problem) {
        _jumpError->setText(*chain.problem);
        _jumpError->show();
        _jump->setFocus(Qt::OtherFocusReason);
        co_return;
    }
    _jumpError->hide();
    host.createdAt = _host ? _host->createdAt : now;
    host.updatedAt = now;

    _saving = true;
    _submit->setBusy(true);
    QPointer<HostEditorScreen> self(this);
    Notices& notices = _scope.notices;
    std::optional<QString> failure;
    try {
        co_await controller.saveHost(host);
    } catch (const std::exception& e) {
        failure = QStringLiteral("Could not save host: ") + errorText(e);
    }
    if (!self)
        co_return;
    if (failure) {
        notices.show(*failure);
    } else {
        close();
        co_return;
    }
    _saving = false;
    _submit->setBusy(false);
}

void HostEditorScreen::close() {
    _scope.stack.close(this);
}

QCoro::Task<void> HostEditorScreen::manageIdentities() {
    if (!_scope.hooks.openIdentities)
        co_return;
    QPointer<HostEditorScreen> self(this);
    co_await _scope.hooks.openIdentities(_scope);
    if (self)
        refreshIdentities();
}

QCoro::Task<void> HostEditorScreen::generateKey() {
    if (!_scope.hooks.generateKey)
        co_return;
    QPointer<HostEditorScreen> self(this);
    co_await _scope.hooks.generateKey(_scope, this);
    if (self)
        refreshIdentities();
}

} // namespace velmor::ui
