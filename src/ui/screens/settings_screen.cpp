#include "ui/screens/settings_screen.h"

#include "controller/app_controller.h"
#include "session/session.h"
#include "ui/elements/action_row.h"
#include "ui/elements/card.h"
#include "ui/elements/elided_label.h"
#include "ui/elements/icons.h"
#include "ui/elements/prompts.h"
#include "ui/elements/relative_time.h"
#include "ui/elements/screen_stack.h"
#include "ui/elements/scroll_column.h"
#include "ui/elements/spinner.h"
#include "ui/elements/switch.h"
#include "ui/elements/text_label.h"
#include "ui/elements/title_bar.h"
#include "ui/theme/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace velmor::ui {

namespace {

const QString kNone = QStringLiteral("—");

// An icon, a muted label and a value at the right edge (two lines at most).
QWidget* makeInfoRow(const QString& glyph, const QString& label, ElidedLabel** value, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(16);
    layout->addWidget(new IconLabel(glyph, 22, colors::muted, row), 0, Qt::AlignVCenter);
    auto* name = new TextLabel(label, row);
    name->setFont(uiFont(14));
    setTextColor(name, colors::muted);
    layout->addWidget(name, 0, Qt::AlignVCenter);
    *value = new ElidedLabel(QString(), 2, row);
    (*value)->setFont(uiFont(14, QFont::Medium));
    (*value)->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(*value, 1, Qt::AlignVCenter);
    return row;
}

} // namespace

SettingsScreen::SettingsScreen(AppScope& scope, QWidget* parent) : QWidget(parent), _scope(scope) {
    setObjectName(QStringLiteral("settingsScreen"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* bar = new TitleBar(QStringLiteral("Settings"), this);
    bar->addBackButton([this] { close(); });
    outer->addWidget(bar);
    auto* page = new ScrollColumn(760, QMargins(20, 4, 20, 32), false, this);
    outer->addWidget(page, 1);
    QWidget* col = page->columnWidget();

    // Account.
    page->add(new SectionLabel(QStringLiteral("Account"), col));
    page->addSpacing(10);
    auto* account = new Card(col);
    account->setObjectName(QStringLiteral("accountCard"));
    account->addRow(makeInfoRow(icons::alternateEmail, QStringLiteral("Email"), &_email, account));
    account->addDivider();
    account->addRow(makeInfoRow(icons::dns, QStringLiteral("Sync server"), &_server, account));
    account->addDivider();
    account->addRow(makeInfoRow(icons::devices, QStringLiteral("This device"), &_device, account));
    _email->setObjectName(QStringLiteral("emailValue"));
    _server->setObjectName(QStringLiteral("serverValue"));
    _device->setObjectName(QStringLiteral("deviceValue"));
    page->add(account);
    page->addSpacing(26);

    // Sync.
    page->add(new SectionLabel(QStringLiteral("Sync"), col));
    page->addSpacing(10);
    auto* sync = new Card(col);
    sync->setObjectName(QStringLiteral("syncCard"));
    _syncRow = new ActionRow(icons::sync, QStringLiteral("Sync now"), QString(), sync);
    _syncRow->setObjectName(QStringLiteral("syncRow"));
    _syncSpinner = new Spinner(20, 2.0, colors::primary);
    _syncRow->setTrailing(_syncSpinner);
    sync->addRow(_syncRow);
    _syncErrorDivider = makeDivider(sync);
    sync->addRow(_syncErrorDivider);
    _syncErrorRow = new ActionRow(icons::errorOutline, QString(), QStringLiteral("Tap to retry"), sync);
    _syncErrorRow->setObjectName(QStringLiteral("syncErrorRow"));
    _syncErrorRow->setIconColor(colors::error);
    _syncErrorRow->setTitleColor(colors::error);
    _syncErrorRow->setClickable(true);
    sync->addRow(_syncErrorRow);
    page->add(sync);
    page->addSpacing(26);

    // Tabs: whether the open tabs come back after the next unlock (this device only).
    page->add(new SectionLabel(QStringLiteral("Tabs"), col));
    page->addSpacing(10);
    auto* tabs = new Card(col);
    tabs->setObjectName(QStringLiteral("tabsCard"));
    auto* reopen = new ActionRow(icons::terminal, QStringLiteral("Reopen tabs after unlock"),
                                 QStringLiteral("Remembers the open hosts and splits on this device; "
                                                "never output or passwords"),
                                 tabs);
    reopen->setObjectName(QStringLiteral("reopenTabsRow"));
    _reopenTabs = new Switch;
    _reopenTabs->setObjectName(QStringLiteral("reopenTabsSwitch"));
    _reopenTabs->setAccessibleName(QStringLiteral("Reopen tabs after unlock"));
    reopen->setTrailing(_reopenTabs);
    tabs->addRow(reopen);
    page->add(tabs);
    page->addSpacing(26);
    connect(_reopenTabs, &Switch::toggled, this, [this](bool on) { _scope.controller.setReopenTabs(on); });

    // Security.
    page->add(new SectionLabel(QStringLiteral("Security"), col));
    page->addSpacing(10);
    auto* security = new Card(col);
    security->setObjectName(QStringLiteral("securityCard"));
    auto* lock = new ActionRow(icons::lock, QStringLiteral("Lock vault"),
                               QStringLiteral("Keep local data, require the master password"), security);
    lock->setObjectName(QStringLiteral("lockRow"));
    lock->setClickable(true);
    security->addRow(lock);
    security->addDivider();
    auto* wipe =
        new ActionRow(icons::deleteOutline, QStringLiteral("Sign out and erase this device"),
                      QStringLiteral("Removes the local vault. Other devices keep their data."), security);
    wipe->setObjectName(QStringLiteral("wipeRow"));
    wipe->setIconColor(colors::error);
    wipe->setTitleColor(colors::error);
    wipe->setClickable(true);
    security->addRow(wipe);
    page->add(security);
    page->addSpacing(26);

    // Updates: the version row, then the offer when there is one.
    page->add(new SectionLabel(QStringLiteral("Updates"), col));
    page->addSpacing(10);
    auto* updates = new Card(col);
    updates->setObjectName(QStringLiteral("updatesCard"));
    auto* versionRow = new QWidget(updates);
    auto* versionLayout = new QHBoxLayout(versionRow);
    versionLayout->setContentsMargins(14, 12, 10, 12);
    versionLayout->setSpacing(16);
    versionLayout->addWidget(new IconLabel(icons::update, 22, colors::onSurface, versionRow), 0,
                             Qt::AlignVCenter);
    auto* versionTexts = new QVBoxLayout;
    versionTexts->setSpacing(3);
    auto* versionLabel = new TextLabel(QStringLiteral("Version"), versionRow);
    versionLabel->setFont(uiFont(13));
    setTextColor(versionLabel, colors::muted);
    versionTexts->addWidget(versionLabel);
    _version = new ElidedLabel(QString(), 2, versionRow);
    _version->setObjectName(QStringLiteral("versionValue"));
    _version->setFont(uiFont(15, QFont::Medium));
    versionTexts->addWidget(_version);
    versionLayout->addLayout(versionTexts, 1);
    _checkSpinner = new Spinner(20, 2.0, colors::primary, versionRow);
    versionLayout->addWidget(_checkSpinner, 0, Qt::AlignVCenter);
    _check = new QPushButton(QStringLiteral("Check"), versionRow);
    _check->setObjectName(QStringLiteral("checkButton"));
    makeTextButton(_check);
    versionLayout->addWidget(_check, 0, Qt::AlignVCenter);
    updates->addRow(versionRow);

    _offer = new QWidget(updates);
    _offer->setObjectName(QStringLiteral("updateOffer"));
    auto* offerColumn = new QVBoxLayout(_offer);
    offerColumn->setContentsMargins(0, 0, 0, 0);
    offerColumn->setSpacing(0);
    offerColumn->addWidget(makeDivider(_offer));
    auto* offerBody = new QVBoxLayout;
    offerBody->setContentsMargins(14, 14, 14, 14);
    offerBody->setSpacing(8);
    _offerTitle = new ElidedLabel(QString(), 0, _offer);
    _offerTitle->setObjectName(QStringLiteral("offerTitle"));
    _offerTitle->setFont(uiFont(15, QFont::DemiBold));
    offerBody->addWidget(_offerTitle);
    _offerNotes = new ElidedLabel(QString(), 0, _offer);
    _offerNotes->setObjectName(QStringLiteral("offerNotes"));
    _offerNotes->setFont(uiFont(13));
    _offerNotes->setLineHeight(1.35);
    _offerNotes->setColor(colors::muted);
    offerBody->addWidget(_offerNotes);
    offerBody->addSpacing(4);
    _install =
        new QPushButton(makeIcon(icons::download, Qt::white), QStringLiteral("Install update"), _offer);
    _install->setObjectName(QStringLiteral("installButton"));
    makeFilledButton(_install);
    _install->setMinimumHeight(44);
    _install->setIconSize(QSize(20, 20));
    offerBody->addWidget(_install);
    offerColumn->addLayout(offerBody);
    updates->addRow(_offer);
    page->add(updates);
    page->addSpacing(26);

    auto* footer = new TextLabel(QStringLiteral("End-to-end encrypted · open source"), col);
    footer->setFont(uiFont(12));
    footer->setAlignment(Qt::AlignCenter);
    setTextColor(footer, colors::muted);
    page->add(footer);

    connect(_syncRow, &ActionRow::clicked, this, &SettingsScreen::syncNow);
    connect(_syncErrorRow, &ActionRow::clicked, this, &SettingsScreen::syncNow);
    connect(lock, &ActionRow::clicked, this, [this] { _scope.controller.lock(); });
    connect(wipe, &ActionRow::clicked, this, [this] { confirmWipe(); });
    connect(_check, &QPushButton::clicked, this, [this] { _scope.controller.checkForUpdate(false); });
    connect(_install, &QPushButton::clicked, this, [this] {
        const std::optional<UpdateInfo>& update = _scope.controller.availableUpdate();
        if (update && _scope.hooks.installUpdate)
            _scope.hooks.installUpdate(window(), *update);
    });
    addCloseShortcuts(this, [this] { close(); });

    _tick.setInterval(15000);
    connect(&_tick, &QTimer::timeout, this, &SettingsScreen::refreshSync);
    connect(&_scope.controller, &AppController::changed, this, &SettingsScreen::refresh);
    refresh();
}

void SettingsScreen::refresh() {
    const Session* session = _scope.controller.session();
    _email->setText(session ? session->email() : kNone);
    _server->setText(session ? session->serverUrl() : kNone);
    _device->setText(session ? session->deviceName() + QStringLiteral(" · ") + session->deviceId().left(8)
                             : kNone);
    if (_reopenTabs->isChecked() != _scope.controller.reopenTabs()) {
        const QSignalBlocker quiet(_reopenTabs);
        _reopenTabs->setChecked(_scope.controller.reopenTabs());
    }
    refreshSync();
    refreshUpdates();
}

void SettingsScreen::refreshSync() {
    const AppController& c = _scope.controller;
    QString subtitle;
    if (c.syncing())
        subtitle = QStringLiteral("Syncing…");
    else if (!c.lastSyncedAt())
        subtitle = QStringLiteral("Not synced yet");
    else
        subtitle = QStringLiteral("Last synced ") + relativeTime(*c.lastSyncedAt(), c.clock().nowLocal());
    _syncRow->setSubtitle(subtitle);
    _syncRow->setClickable(!c.syncing());
    _syncSpinner->setVisible(c.syncing());
    const bool error = c.syncError().has_value();
    _syncErrorDivider->setVisible(error);
    _syncErrorRow->setVisible(error);
    _syncErrorRow->setTitle(c.syncError().value_or(QString()));
}

void SettingsScreen::refreshUpdates() {
    const AppController& c = _scope.controller;
    if (c.updateError()) {
        _version->setText(*c.updateError());
        _version->setColor(colors::error);
    } else {
        _version->setText(c.appVersion()          ? QStringLiteral("Velmor ") + *c.appVersion()
                          : c.checkingForUpdate() ? QStringLiteral("Checking…")
                                                  : kNone);
        _version->setColor(colors::onSurface);
    }
    _checkSpinner->setVisible(c.checkingForUpdate());
    _check->setVisible(!c.checkingForUpdate());

    const std::optional<UpdateInfo>& update = c.availableUpdate();
    _offer->setVisible(update.has_value());
    if (update) {
        _offerTitle->setText(QStringLiteral("Velmor ") + update->version + QStringLiteral(" is available"));
        const QString notes = update->notes.value_or(QString()).trimmed();
        _offerNotes->setText(notes);
        _offerNotes->setVisible(!notes.isEmpty());
    }
    _install->setEnabled(static_cast<bool>(_scope.hooks.installUpdate));
}

void SettingsScreen::syncNow() {
    if (_scope.controller.syncing())
        return;
    _scope.controller.syncNow(false);
}

void SettingsScreen::close() {
    _scope.stack.close(this);
}

QCoro::Task<void> SettingsScreen::confirmWipe() {
    QPointer<SettingsScreen> self(this);
    AppScope& scope = _scope;
    // Built before the wait: temporaries inside a co_await expression are not safe
    // with every compiler this code meets.
    ConfirmRequest request{
        QStringLiteral("Erase local vault?"),
        QStringLiteral("This removes encrypted hosts and keys from this device. Your data stays "
                       "available on other devices and on the sync server."),
        QStringLiteral("Erase")};
    const bool yes = co_await scope.prompts.confirm(this, std::move(request));
    if (!yes || !self)
        co_return;
    try {
        co_await scope.controller.signOutAndWipe();
    } catch (...) {
        // Not reported here: the lock screen shows whatever state the device is in.
    }
}

void SettingsScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refreshSync();
    _tick.start();
}

void SettingsScreen::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    _tick.stop();
}

} // namespace velmor::ui
