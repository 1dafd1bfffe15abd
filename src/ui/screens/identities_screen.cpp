#include "ui/screens/identities_screen.h"

#include "controller/app_controller.h"
#include "ui/elements/card.h"
#include "ui/elements/elided_label.h"
#include "ui/elements/floating_action_button.h"
#include "ui/elements/icon_button.h"
#include "ui/elements/icons.h"
#include "ui/elements/notices.h"
#include "ui/elements/prompts.h"
#include "ui/elements/screen_stack.h"
#include "ui/elements/scroll_column.h"
#include "ui/elements/secure_clipboard.h"
#include "ui/elements/text_label.h"
#include "ui/elements/title_bar.h"
#include "ui/screens/key_dialogs.h"
#include "ui/theme/theme.h"

#include <QContextMenuEvent>
#include <QCoroSignal>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

namespace velmor::ui {

QString identitySubtitle(const Identity& identity) {
    if (identity.type == IdentityType::Agent)
        return QStringLiteral("Keys of the running SSH agent");
    if (identity.type == IdentityType::Key)
        return identity.isUsable() ? identityKeySummary(identity) : QStringLiteral("Missing private key");
    return identity.isUsable() ? QStringLiteral("Saved password") : QStringLiteral("Missing password");
}

namespace {

// ---- The row ----

// One identity as a card: the blue type icon, the label over the subtitle, and the
// options button. A click (or Enter/Space) anywhere outside the options button opens
// the editor; the menu offers only what applies to the identity.
class IdentityTile final : public Card {
public:
    std::function<void(const Identity&)> onOpen;
    std::function<void(const Identity&, const QString& value)> onMenu;

    IdentityTile(const Identity& identity, QWidget* parent) : Card(parent), _identity(identity) {
        setObjectName(QStringLiteral("identityTile"));
        setPadding(14, 12, 8, 12);
        setClickable(true);
        setAccessibleName(identity.label);
        setAccessibleDescription(identitySubtitle(identity));

        auto* body = new QWidget(this);
        auto* row = new QHBoxLayout(body);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(14);
        auto* badge = new TextLabel(body);
        badge->setObjectName(QStringLiteral("identityIcon"));
        badge->setFixedSize(40, 40);
        badge->setAlignment(Qt::AlignCenter);
        badge->setFont(iconFont(22));
        badge->setText(identity.type == IdentityType::Key     ? icons::key
                       : identity.type == IdentityType::Agent ? icons::vpnKey
                                                              : icons::password);
        badge->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 10px;")
                                 .arg(css(colors::primary), css(withOpacity(colors::primary, 0.15))));
        row->addWidget(badge, 0, Qt::AlignVCenter);

        auto* texts = new QVBoxLayout;
        texts->setSpacing(3);
        auto* title = new ElidedLabel(identity.label, 1, body);
        title->setObjectName(QStringLiteral("identityLabel"));
        title->setFont(uiFont(15, QFont::DemiBold));
        auto* subtitle = new ElidedLabel(identitySubtitle(identity), 1, body);
        subtitle->setObjectName(QStringLiteral("identitySubtitle"));
        subtitle->setFont(uiFont(13));
        subtitle->setColor(identity.isUsable() ? colors::muted : colors::error);
        texts->addWidget(title);
        texts->addWidget(subtitle);
        row->addLayout(texts, 1);

        _options =
            new IconButton(icons::moreVert, QStringLiteral("Identity options"), body, 20, colors::muted);
        _options->setObjectName(QStringLiteral("optionsButton"));
        row->addWidget(_options, 0, Qt::AlignVCenter);
        addRow(body);

        connect(this, &Card::clicked, this, [this] {
            if (onOpen)
                onOpen(_identity);
        });
        connect(_options, &QToolButton::clicked, this, [this] { showMenu(); });
    }

    const Identity& identity() const { return _identity; }

    void showMenu() {
        auto* menu = new QMenu(this);
        menu->setObjectName(QStringLiteral("identityMenu"));
        menu->setAttribute(Qt::WA_DeleteOnClose);
        const auto add = [menu](const QString& glyph, const QColor& color, const QString& text,
                                const char* value) {
            menu->addAction(makeIcon(glyph, color), text)->setData(QString::fromLatin1(value));
        };
        if (!_identity.publicKey.value_or(QString()).isEmpty())
            add(icons::contentCopy, colors::onSurface, QStringLiteral("Copy public key"), "copy");
        if (_identity.type == IdentityType::Key)
            add(icons::share, colors::onSurface, QStringLiteral("Export keys\u2026"), "export");
        add(icons::edit, colors::onSurface, QStringLiteral("Edit"), "edit");
        add(icons::deleteOutline, colors::error, QStringLiteral("Delete"), "delete");
        connect(menu, &QMenu::triggered, this, [this](QAction* action) {
            if (onMenu)
                onMenu(_identity, action->data().toString());
        });
        menu->popup(_options->mapToGlobal(QPoint(0, _options->height())));
    }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Menu) {
            showMenu();
            return;
        }
        Card::keyPressEvent(event);
    }

    void contextMenuEvent(QContextMenuEvent* event) override {
        showMenu();
        event->accept();
    }

private:
    Identity _identity;
    IconButton* _options;
};

// Resumes a waiting coroutine once a screen has left the stack (closed on its own or
// with everything above the first screen) or has been destroyed, whichever comes first.
class ScreenWatch final : public QObject {
    Q_OBJECT
public:
    ScreenWatch(ScreenStack& stack, QWidget* screen) : _stack(&stack), _screen(screen) {
        connect(screen, &QObject::destroyed, this, &ScreenWatch::finish);
        connect(&stack, &ScreenStack::screensChanged, this, [this] {
            if (!_screen || !_stack || _stack->indexOf(_screen) < 0)
                finish();
        });
    }
signals:
    void done();

private:
    void finish() {
        if (_fired)
            return;
        _fired = true;
        emit done();
    }
    QPointer<ScreenStack> _stack;
    QPointer<QWidget> _screen;
    bool _fired = false;
};

} // namespace

// ---- The screen ----

IdentitiesScreen::IdentitiesScreen(AppScope& scope, SecureClipboard& clipboard, QWidget* parent)
    : QWidget(parent), _scope(scope), _clipboard(clipboard) {
    setObjectName(QStringLiteral("identitiesScreen"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* bar = new TitleBar(QStringLiteral("Identities & keys"), this);
    bar->addBackButton([this] { close(); });
    auto* generate = new IconButton(icons::autoAwesome, QStringLiteral("Generate SSH key"), bar);
    generate->setObjectName(QStringLiteral("generateKeyButton"));
    bar->addAction(generate);
    outer->addWidget(bar);

    // Room at the bottom so the floating button never covers the last row.
    _page = new ScrollColumn(760, QMargins(20, 4, 20, 104), false, this);
    outer->addWidget(_page, 1);
    _listHolder = new QWidget(_page->columnWidget());
    _list = new QVBoxLayout(_listHolder);
    _list->setContentsMargins(0, 0, 0, 0);
    _list->setSpacing(10);
    _page->add(_listHolder);

    // Empty state, centred in the page.
    _empty = new QWidget(this);
    _empty->setObjectName(QStringLiteral("emptyIdentities"));
    auto* emptyColumn = new QVBoxLayout(_empty);
    emptyColumn->setContentsMargins(40, 0, 40, 80);
    emptyColumn->setSpacing(0);
    emptyColumn->addStretch(1);
    emptyColumn->addWidget(new IconLabel(icons::key, 64, colors::muted, _empty), 0, Qt::AlignHCenter);
    emptyColumn->addSpacing(16);
    auto* heading = new TextLabel(QStringLiteral("No saved identities"), _empty);
    heading->setObjectName(QStringLiteral("emptyHeading"));
    heading->setFont(uiFont(19, QFont::DemiBold));
    emptyColumn->addWidget(heading, 0, Qt::AlignHCenter);
    emptyColumn->addSpacing(8);
    auto* text = new TextLabel(
        QStringLiteral("Save passwords or SSH private keys once and reuse them across hosts."), _empty);
    text->setObjectName(QStringLiteral("emptyText"));
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignHCenter);
    text->setFont(uiFont(14));
    text->setFixedWidth(420);
    setTextColor(text, colors::muted);
    emptyColumn->addWidget(text, 0, Qt::AlignHCenter);
    emptyColumn->addSpacing(22);
    auto* emptyGenerate =
        new QPushButton(makeIcon(icons::autoAwesome, Qt::white), QStringLiteral("Generate SSH key"), _empty);
    emptyGenerate->setObjectName(QStringLiteral("emptyGenerateButton"));
    makeFilledButton(emptyGenerate);
    emptyColumn->addWidget(emptyGenerate, 0, Qt::AlignHCenter);
    emptyColumn->addStretch(1);
    outer->addWidget(_empty, 1);

    _newIdentity = new FloatingActionButton(icons::add, QStringLiteral("New identity"), this);
    _newIdentity->setObjectName(QStringLiteral("newIdentityButton"));

    connect(generate, &QToolButton::clicked, this, [this] { generateKey(); });
    connect(emptyGenerate, &QPushButton::clicked, this, [this] { generateKey(); });
    connect(_newIdentity, &QPushButton::clicked, this, [this] { openEditor(); });
    connect(&_scope.controller, &AppController::changed, this, &IdentitiesScreen::refresh);

    addCloseShortcuts(this, [this] { close(); });
    auto* newKeys = new QShortcut(QKeySequence::New, this);
    newKeys->setContext(Qt::WindowShortcut);
    connect(newKeys, &QShortcut::activated, this, [this] { openEditor(); });

    refresh();
}

void IdentitiesScreen::refresh() {
    const QList<Identity> identities = _scope.controller.identities();
    _page->setVisible(!identities.isEmpty());
    _empty->setVisible(identities.isEmpty());
    _newIdentity->raise();
    if (identities == _shown && _list->count() == identities.size())
        return;
    _shown = identities;
    while (_list->count() > 0) {
        QLayoutItem* item = _list->takeAt(0);
        QWidget* old = item->widget();
        delete item;
        // A row's own menu may be what led here: delete it once that has returned.
        old->hide();
        old->deleteLater();
    }
    for (const Identity& identity : identities) {
        auto* tile = new IdentityTile(identity, _listHolder);
        tile->onOpen = [this](const Identity& chosen) {
            openEditor(chosen);
        };
        tile->onMenu = [this](const Identity& chosen, const QString& value) {
            if (value == QLatin1String("copy"))
                copyPublicKey(chosen);
            else if (value == QLatin1String("export"))
                exportKeys(chosen);
            else if (value == QLatin1String("edit"))
                openEditor(chosen);
            else if (value == QLatin1String("delete"))
                confirmDelete(chosen);
        };
        _list->addWidget(tile);
        tile->show();
    }
}

QCoro::Task<void> IdentitiesScreen::openEditor(std::optional<Identity> identity) {
    QCoro::Task<void> shown = showIdentityEditor(_scope, _clipboard, this, std::move(identity));
    co_await std::move(shown);
}

QCoro::Task<void> IdentitiesScreen::generateKey() {
    QCoro::Task<void> shown = showGenerateKeyDialog(_scope, _clipboard, this);
    co_await std::move(shown);
}

QCoro::Task<void> IdentitiesScreen::exportKeys(Identity identity) {
    QCoro::Task<void> shown = showExportKeysDialog(_scope, _clipboard, this, std::move(identity));
    co_await std::move(shown);
}

void IdentitiesScreen::copyPublicKey(const Identity& identity) {
    const QString publicKey = identity.publicKey.value_or(QString());
    if (publicKey.isEmpty())
        return;
    _clipboard.copyText(publicKey);
    _scope.notices.show(QStringLiteral("Public key copied"), 4000);
}

QCoro::Task<void> IdentitiesScreen::confirmDelete(Identity identity) {
    QPointer<IdentitiesScreen> self(this);
    AppScope& scope = _scope;
    ConfirmRequest request{QStringLiteral("Delete identity?"),
                           identity.label +
                               QStringLiteral(" will be removed. Hosts that use it will ask for a "
                                              "password when connecting."),
                           QStringLiteral("Delete")};
    QCoro::Task<bool> asking = scope.prompts.confirm(this, std::move(request));
    const bool yes = co_await std::move(asking);
    if (!yes || !self)
        co_return;
    try {
        QCoro::Task<void> deleting = scope.controller.deleteIdentity(identity.id);
        co_await std::move(deleting);
    } catch (...) {
        // Not reported: the identity stays in the list, which shows it was not deleted.
    }
}

void IdentitiesScreen::close() {
    _scope.stack.close(this);
}

QCoro::Task<void> openIdentitiesScreen(AppScope& scope, SecureClipboard& clipboard) {
    auto* screen = new IdentitiesScreen(scope, clipboard);
    scope.stack.push(screen);
    ScreenWatch watch(scope.stack, screen);
    co_await qCoro(&watch, &ScreenWatch::done);
}

} // namespace velmor::ui

#include "identities_screen.moc"
