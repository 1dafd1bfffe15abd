#include "ui/screens/vault_screen.h"
#include "ui/screens/ssh_config_import.h"

#include "controller/app_controller.h"
#include "ui/elements/action_row.h"
#include "ui/elements/banners.h"
#include "ui/elements/card.h"
#include "ui/elements/elided_label.h"
#include "ui/elements/floating_action_button.h"
#include "ui/elements/icon_button.h"
#include "ui/elements/icons.h"
#include "ui/elements/primary_button.h"
#include "ui/elements/prompts.h"
#include "ui/elements/relative_time.h"
#include "ui/elements/screen_stack.h"
#include "ui/elements/scroll_column.h"
#include "ui/elements/text_label.h"
#include "ui/elements/title_bar.h"
#include "ui/elements/velmor_logo.h"
#include "ui/screens/host_editor_screen.h"
#include "ui/screens/settings_screen.h"
#include "ui/theme/theme.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QToolTip>
#include <QVBoxLayout>
#include <cmath>

namespace velmor::ui {

QColor hostAccent(const QString& label) {
    // FNV-1a over the UTF-16 code units: the same on every platform and at every start.
    quint32 hash = 2166136261u;
    for (const QChar ch : label) {
        hash ^= ch.unicode();
        hash *= 16777619u;
    }
    const qint32 signedHash = static_cast<qint32>(hash);
    const qint64 magnitude = signedHash < 0 ? -static_cast<qint64>(signedHash) : signedHash;
    static const QColor accents[] = {colors::primary, colors::secondary, colors::violet, colors::orange};
    return accents[magnitude % 4];
}

namespace {

// A small filled circle in the colour of its "color" property.
class StatusDot final : public QWidget {
public:
    explicit StatusDot(QWidget* parent) : QWidget(parent) { setFixedSize(10, 10); }
    void setColor(const QColor& color) {
        setProperty("color", color);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(property("color").value<QColor>());
        p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }
};

// One host as a card: avatar, label (with the bolt when always connected), endpoint,
// up to three tags, and the Connect and options buttons. Painted as one widget,
// buttons included, so a list of a thousand hosts stays light and quick to build.
// Keyboard: Enter or Space connects, the Menu key (or Shift+F10) opens the options.
class HostCard final : public QWidget {
public:
    static constexpr int kPadding = 16;
    static constexpr int kAvatar = 44;
    static constexpr int kChipHeight = 22;
    static constexpr int kChipGap = 6;
    static constexpr int kMaxTags = 3;
    static constexpr int kButton = 38;

    enum class Part { None, Connect, Options };

    std::function<void(const Host&)> onConnect;
    std::function<void(const Host&, const QString& value)> onMenu;
    // Whether the menu offers "Files" (the program has a file browser).
    bool canOpenFiles = false;

    HostCard(const Host& host, bool canConnect, QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("hostCard"));
        // Keyboard focus only: a click acts at once and leaves no focus ring behind.
        setFocusPolicy(Qt::TabFocus);
        setAttribute(Qt::WA_Hover);
        setMouseTracking(true);
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
        _canConnect = canConnect;
        updateCursor();
        setHost(host);
    }

    const Host& host() const { return _host; }
    QStringList shownTags() const { return _host.tags.mid(0, kMaxTags); }

    void setHost(const Host& host) {
        const bool resized = host.tags.mid(0, kMaxTags) != _host.tags.mid(0, kMaxTags);
        _host = host;
        if (resized || _chipWidths.size() != shownTags().size()) {
            // Text is measured once per host, not at every layout pass: a long list
            // asks every card for its height whenever the list changes.
            _chipWidths.clear();
            const QFontMetricsF cfm(uiFont(12, QFont::Medium));
            for (const QString& tag : shownTags())
                _chipWidths << static_cast<int>(std::ceil(cfm.horizontalAdvance(tag))) + 18;
            _hfwWidth = -1;
        }
        setAccessibleName(host.label);
        const QStringList tags = shownTags();
        setAccessibleDescription(tags.isEmpty() ? host.endpoint()
                                                : host.endpoint() + QStringLiteral(" · ") +
                                                      tags.join(QStringLiteral(", ")));
        if (resized)
            updateGeometry();
        update();
    }

    void setCanConnect(bool canConnect) {
        if (canConnect == _canConnect)
            return;
        _canConnect = canConnect;
        updateCursor();
        update();
    }

    // Where each button is drawn (and answers the mouse).
    QRect partRect(Part part) const {
        const int y = (height() - kButton) / 2;
        const int optionsX = width() - 10 - kButton;
        if (part == Part::Options)
            return {optionsX, y, kButton, kButton};
        if (part == Part::Connect)
            return {optionsX - 2 - kButton, y, kButton, kButton};
        return {};
    }

    void showMenu() {
        auto* menu = new QMenu(this);
        menu->setObjectName(QStringLiteral("hostMenu"));
        menu->setAttribute(Qt::WA_DeleteOnClose);
        if (canOpenFiles)
            menu->addAction(makeIcon(QStringLiteral("\ue2c7"), colors::onSurface), QStringLiteral("Files"))
                ->setData(QStringLiteral("files"));
        menu->addAction(makeIcon(icons::edit, colors::onSurface), QStringLiteral("Edit"))
            ->setData(QStringLiteral("edit"));
        menu->addAction(makeIcon(icons::deleteOutline, colors::error), QStringLiteral("Delete"))
            ->setData(QStringLiteral("delete"));
        connect(menu, &QMenu::triggered, this, [this](QAction* action) {
            if (onMenu)
                onMenu(_host, action->data().toString());
        });
        menu->popup(mapToGlobal(partRect(Part::Options).bottomLeft()));
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        if (width != _hfwWidth) {
            _hfwWidth = width;
            _hfwHeight = qMax(kAvatar, textHeight(textWidth(width))) + 2 * kPadding;
        }
        return _hfwHeight;
    }
    QSize sizeHint() const override { return {480, heightForWidth(480)}; }
    QSize minimumSizeHint() const override { return {260, heightForWidth(260)}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool hover = underMouse() && _canConnect && _hot == Part::None;
        QPainterPath frame;
        frame.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
        p.fillPath(frame, hover ? colors::surface.lighter(118) : colors::surface);
        p.setPen(hasFocus() ? QPen(colors::primary, 1.5)
                            : QPen(hover ? QColor(0x34, 0x45, 0x5C) : colors::border, 1));
        p.drawPath(frame);

        // Avatar: the letter on a diagonal gradient of the accent colour.
        const QColor accent = hostAccent(_host.label);
        const QRectF avatar(kPadding, (height() - kAvatar) / 2.0, kAvatar, kAvatar);
        QLinearGradient gradient(avatar.topLeft(), avatar.bottomRight());
        gradient.setColorAt(0, accent);
        gradient.setColorAt(1, withOpacity(accent, 0.55));
        QPainterPath avatarPath;
        avatarPath.addRoundedRect(avatar, 12, 12);
        p.fillPath(avatarPath, gradient);
        p.setPen(Qt::white);
        p.setFont(uiFont(18, QFont::Bold));
        p.drawText(avatar, Qt::AlignCenter, _host.avatarLetter());

        const int x = textLeft();
        const int w = textWidth(width());
        int y = (height() - textHeight(w)) / 2;

        // Label, then the bolt right after it when the host stays connected.
        const QFont labelFont = uiFont(15, QFont::DemiBold);
        const QFontMetrics lfm(labelFont);
        const int boltRoom = _host.alwaysConnected ? 22 : 0;
        const QString label = lfm.elidedText(_host.label, Qt::ElideRight, qMax(0, w - boltRoom));
        p.setFont(labelFont);
        p.setPen(colors::onSurface);
        p.drawText(QRect(x, y, w, lfm.height()), Qt::AlignLeft | Qt::AlignVCenter, label);
        if (_host.alwaysConnected) {
            const int bx = x + lfm.horizontalAdvance(label) + 4;
            p.drawPixmap(bx, y + (lfm.height() - 16) / 2,
                         iconPixmap(icons::bolt, 16, colors::amber, devicePixelRatioF()));
        }
        y += lfm.height() + 3;

        const QFont endpointFont = monoFont(13);
        const QFontMetrics efm(endpointFont);
        p.setFont(endpointFont);
        p.setPen(colors::muted);
        p.drawText(QRect(x, y, w, efm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   efm.elidedText(_host.endpoint(), Qt::ElideRight, w));
        y += efm.height();

        const QStringList tags = shownTags();
        if (!tags.isEmpty()) {
            y += 8;
            const QFont chipFont = uiFont(12, QFont::Medium);
            const QFontMetricsF cfm(chipFont);
            p.setFont(chipFont);
            for (const ChipPlace& chip : placeChips(w)) {
                const QRectF r(x + chip.x, y + chip.row * (kChipHeight + kChipGap), chip.width, kChipHeight);
                QPainterPath path;
                path.addRoundedRect(r, 7, 7);
                p.fillPath(path, withOpacity(colors::primary, 0.16));
                p.setPen(QColor(0x8F, 0xB5, 0xFF));
                p.drawText(r.adjusted(8, 0, -8, 0), Qt::AlignCenter,
                           cfm.elidedText(tags.at(chip.index), Qt::ElideRight, chip.width - 15));
            }
        }

        paintButton(p, Part::Connect, icons::terminal, _canConnect ? colors::onSurface : colors::muted);
        paintButton(p, Part::Options, icons::moreVert, colors::muted);
    }

    bool event(QEvent* event) override {
        switch (event->type()) {
        case QEvent::HoverMove:
        case QEvent::HoverEnter:
            setHot(partAt(static_cast<QHoverEvent*>(event)->position().toPoint()));
            break;
        case QEvent::HoverLeave:
            setHot(Part::None);
            break;
        case QEvent::ToolTip: {
            const auto* help = static_cast<QHelpEvent*>(event);
            const Part part = partAt(help->pos());
            if (part == Part::None) {
                QToolTip::hideText();
                event->ignore();
            } else {
                QToolTip::showText(help->globalPos(),
                                   part == Part::Connect ? QStringLiteral("Connect")
                                                         : QStringLiteral("Host options"),
                                   this, partRect(part));
            }
            return true;
        }
        default:
            break;
        }
        return QWidget::event(event);
    }

    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton)
            _pressed = partAt(event->position().toPoint());
        event->accept();
    }

    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint()))
            return;
        const Part part = partAt(event->position().toPoint());
        if (part != _pressed)
            return;
        if (part == Part::Options)
            showMenu();
        else
            activate();
    }

    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
            event->key() == Qt::Key_Space) {
            activate();
            return;
        }
        if (event->key() == Qt::Key_Menu ||
            (event->key() == Qt::Key_F10 && event->modifiers().testFlag(Qt::ShiftModifier))) {
            showMenu();
            return;
        }
        QWidget::keyPressEvent(event);
    }

    void contextMenuEvent(QContextMenuEvent* event) override {
        showMenu();
        event->accept();
    }

private:
    struct ChipPlace {
        int index;
        int row;
        int x;
        int width;
    };

    Part partAt(const QPoint& pos) const {
        for (const Part part : {Part::Connect, Part::Options})
            if (partRect(part).contains(pos))
                return part;
        return Part::None;
    }

    void setHot(Part part) {
        if (part == _hot)
            return;
        _hot = part;
        updateCursor();
        update();
    }

    void updateCursor() {
        const bool clickable = _hot == Part::Options || _canConnect;
        setCursor(clickable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    }

    void paintButton(QPainter& p, Part part, const QString& glyph, const QColor& color) {
        const QRect r = partRect(part);
        if (_hot == part && (part == Part::Options || _canConnect)) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(255, 255, 255, 18));
            p.drawRoundedRect(r, 10, 10);
        }
        p.drawPixmap(r.x() + (r.width() - 20) / 2, r.y() + (r.height() - 20) / 2,
                     iconPixmap(glyph, 20, color, devicePixelRatioF()));
    }

    void activate() {
        if (_canConnect && onConnect)
            onConnect(_host);
    }

    static int textLeft() { return kPadding + kAvatar + 14; }
    int textWidth(int cardWidth) const {
        // Room left of the two buttons.
        return qMax(40, cardWidth - textLeft() - 10 - kButton - 2 - kButton - 12);
    }

    QList<ChipPlace> placeChips(int width) const {
        QList<ChipPlace> places;
        int row = 0;
        int x = 0;
        for (int i = 0; i < _chipWidths.size(); ++i) {
            const int chipWidth = qMin(width, _chipWidths.at(i));
            if (x > 0 && x + chipWidth > width) {
                ++row;
                x = 0;
            }
            places.append({i, row, x, chipWidth});
            x += chipWidth + kChipGap;
        }
        return places;
    }

    // Line heights of the label and endpoint fonts (the same for every card).
    static int linesHeight() {
        static const int h =
            QFontMetrics(uiFont(15, QFont::DemiBold)).height() + 3 + QFontMetrics(monoFont(13)).height();
        return h;
    }

    int textHeight(int width) const {
        int h = linesHeight();
        if (!_chipWidths.isEmpty()) {
            const QList<ChipPlace> chips = placeChips(width);
            const int rows = chips.last().row + 1;
            h += 8 + rows * kChipHeight + (rows - 1) * kChipGap;
        }
        return h;
    }

    Host _host;
    QList<int> _chipWidths;
    mutable int _hfwWidth = -1;
    mutable int _hfwHeight = 0;
    bool _canConnect = false;
    Part _hot = Part::None;
    Part _pressed = Part::None;
};

} // namespace

VaultScreen::VaultScreen(AppScope& scope, QWidget* parent) : QWidget(parent), _scope(scope) {
    setObjectName(QStringLiteral("vaultScreen"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* bar = new TitleBar(QStringLiteral("Velmor"), this);
    bar->setLeading(new VelmorLogo(28));
    _syncButton = new IconButton(icons::sync, QStringLiteral("Sync now"), bar);
    _syncButton->setObjectName(QStringLiteral("syncButton"));
    _settingsButton = new IconButton(icons::settings, QStringLiteral("Settings"), bar);
    _settingsButton->setObjectName(QStringLiteral("settingsButton"));
    bar->addAction(_syncButton);
    bar->addAction(_settingsButton);
    outer->addWidget(bar);

    // Room at the bottom so the floating button never covers the last card.
    _page = new ScrollColumn(880, QMargins(20, 4, 20, 104), false, this);
    _page->column()->setSpacing(0);
    outer->addWidget(_page, 1);
    QWidget* col = _page->columnWidget();

    _bannerSlot = new QWidget(col);
    auto* bannerLayout = new QVBoxLayout(_bannerSlot);
    bannerLayout->setContentsMargins(0, 0, 0, 12);
    _bannerSlot->hide();
    _page->add(_bannerSlot);

    // Sync bar: status dot, status text (two lines at most) and Retry on an error.
    _syncBar = new Card(col);
    _syncBar->setObjectName(QStringLiteral("syncBar"));
    _syncBar->setPadding(16, 10, 8, 10);
    auto* syncRow = new QWidget(_syncBar);
    auto* syncLayout = new QHBoxLayout(syncRow);
    syncLayout->setContentsMargins(0, 0, 0, 0);
    syncLayout->setSpacing(12);
    auto* dot = new StatusDot(syncRow);
    dot->setObjectName(QStringLiteral("syncDot"));
    syncLayout->addWidget(dot, 0, Qt::AlignVCenter);
    auto* syncText = new ElidedLabel(QString(), 2, syncRow);
    syncText->setObjectName(QStringLiteral("syncText"));
    syncText->setFont(uiFont(13.5));
    syncLayout->addWidget(syncText, 1, Qt::AlignVCenter);
    auto* retry = new QPushButton(QStringLiteral("Retry"), syncRow);
    retry->setObjectName(QStringLiteral("retryButton"));
    makeTextButton(retry);
    syncLayout->addWidget(retry, 0, Qt::AlignVCenter);
    auto* retrySpace = new QWidget(syncRow);
    retrySpace->setObjectName(QStringLiteral("syncRowEnd"));
    retrySpace->setFixedSize(8, 36);
    syncLayout->addWidget(retrySpace);
    _syncBar->addRow(syncRow);
    _page->add(_syncBar);
    _page->addSpacing(22);

    // Hosts: the section header and one card per host.
    _hostsSection = new QWidget(col);
    auto* hostsLayout = new QVBoxLayout(_hostsSection);
    hostsLayout->setContentsMargins(0, 0, 0, 0);
    hostsLayout->setSpacing(10);
    auto* header = new QWidget(_hostsSection);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 2);
    headerRow->setSpacing(8);
    headerRow->addWidget(new SectionLabel(QStringLiteral("Hosts"), header));
    _hostCount = new TextLabel(header);
    _hostCount->setObjectName(QStringLiteral("hostCount"));
    _hostCount->setFont(uiFont(11, QFont::Bold));
    _hostCount->setAlignment(Qt::AlignCenter);
    _hostCount->setMinimumWidth(24);
    _hostCount->setStyleSheet(
        QStringLiteral("color: %1; background: %2; border-radius: 9px; padding: 2px 7px;")
            .arg(css(colors::muted), css(colors::fieldFill)));
    headerRow->addWidget(_hostCount);
    headerRow->addStretch();
    hostsLayout->addWidget(header);
    auto* cardsHolder = new QWidget(_hostsSection);
    _cards = new QVBoxLayout(cardsHolder);
    _cards->setContentsMargins(0, 0, 0, 0);
    _cards->setSpacing(10);
    hostsLayout->addWidget(cardsHolder);
    _page->add(_hostsSection);

    // Empty state.
    _empty = new Card(col);
    _empty->setObjectName(QStringLiteral("emptyVault"));
    _empty->setPadding(48, 32, 48, 32);
    auto* emptyBody = new QWidget(_empty);
    auto* emptyColumn = new QVBoxLayout(emptyBody);
    emptyColumn->setContentsMargins(0, 0, 0, 0);
    emptyColumn->setSpacing(0);
    auto* circle = new TextLabel(emptyBody);
    circle->setFixedSize(64, 64);
    circle->setAlignment(Qt::AlignCenter);
    circle->setFont(iconFont(30));
    circle->setText(icons::dns);
    circle->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 32px;")
                              .arg(css(colors::primary), css(withOpacity(colors::primary, 0.15))));
    emptyColumn->addWidget(circle, 0, Qt::AlignHCenter);
    emptyColumn->addSpacing(16);
    auto* emptyTitle = new TextLabel(QStringLiteral("No hosts yet"), emptyBody);
    emptyTitle->setFont(uiFont(18, QFont::DemiBold));
    emptyColumn->addWidget(emptyTitle, 0, Qt::AlignHCenter);
    emptyColumn->addSpacing(8);
    auto* emptyText =
        new ElidedLabel(QStringLiteral("Add your first server. Your hosts, keys and passwords are "
                                       "encrypted on this device before they sync."),
                        0, emptyBody);
    emptyText->setFont(uiFont(14));
    emptyText->setLineHeight(1.4);
    emptyText->setColor(colors::muted);
    emptyText->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    emptyText->setContentsMargins(0, 0, 0, 0);
    emptyColumn->addWidget(emptyText);
    emptyColumn->addSpacing(22);
    auto* addHost = new PrimaryButton(QStringLiteral("Add a host"), emptyBody);
    addHost->setObjectName(QStringLiteral("addHostButton"));
    addHost->setIcon(makeIcon(icons::add, Qt::white));
    addHost->setIconSize(QSize(20, 20));
    addHost->setMaximumWidth(240);
    emptyColumn->addWidget(addHost, 0, Qt::AlignHCenter);
    _empty->addRow(emptyBody);
    _page->add(_empty);

    // Identities.
    _page->addSpacing(22);
    auto* identitiesCard = new Card(col);
    identitiesCard->setObjectName(QStringLiteral("identitiesCard"));
    _identities =
        new ActionRow(icons::vpnKey, QStringLiteral("Identities & keys"), QString(), identitiesCard);
    _identities->setObjectName(QStringLiteral("identitiesRow"));
    _identities->setIconColor(colors::secondary);
    auto* trailing = new QWidget;
    auto* trailingRow = new QHBoxLayout(trailing);
    trailingRow->setContentsMargins(0, 0, 0, 0);
    trailingRow->setSpacing(6);
    _identityCount = new TextLabel(trailing);
    _identityCount->setObjectName(QStringLiteral("identityCount"));
    _identityCount->setFont(uiFont(14));
    setTextColor(_identityCount, colors::muted);
    trailingRow->addWidget(_identityCount);
    trailingRow->addWidget(new IconLabel(icons::chevronRight, 22, colors::muted, trailing));
    _identities->setTrailing(trailing);
    identitiesCard->addRow(_identities);
    _page->add(identitiesCard);

    _page->addSpacing(12);
    auto* importCard = new Card(col);
    importCard->setObjectName(QStringLiteral("importCard"));
    auto* importRow = new ActionRow(icons::download, QStringLiteral("Import from SSH config\u2026"),
                                    QStringLiteral("Hosts, forwards and keys of ~/.ssh/config"), importCard);
    importRow->setObjectName(QStringLiteral("importSshConfigRow"));
    importRow->setIconColor(colors::secondary);
    importRow->setClickable(true);
    importCard->addRow(importRow);
    _page->add(importCard);
    connect(importRow, &ActionRow::clicked, this, [this] { showSshConfigImport(_scope, this); });

    _newHost = new FloatingActionButton(icons::add, QStringLiteral("New host"), this);
    _newHost->setObjectName(QStringLiteral("newHostButton"));

    connect(_syncButton, &QToolButton::clicked, this, &VaultScreen::syncNow);
    connect(_settingsButton, &QToolButton::clicked, this, &VaultScreen::openSettings);
    connect(retry, &QPushButton::clicked, this, &VaultScreen::syncNow);
    connect(_newHost, &QPushButton::clicked, this, [this] { openEditor(); });
    connect(addHost, &QPushButton::clicked, this, [this] { openEditor(); });
    connect(_identities, &ActionRow::clicked, this, [this] {
        if (_scope.hooks.openIdentities)
            _scope.hooks.openIdentities(_scope);
    });

    // F5 (and the platform's refresh keys) is the desktop's pull-to-refresh.
    const auto shortcut = [this](const QKeySequence& keys, auto slot) {
        if (keys.isEmpty())
            return;
        auto* s = new QShortcut(keys, this);
        s->setContext(Qt::WindowShortcut);
        connect(s, &QShortcut::activated, this, slot);
    };
    shortcut(QKeySequence(Qt::Key_F5), &VaultScreen::syncNow);
    if (QKeySequence(QKeySequence::Refresh) != QKeySequence(Qt::Key_F5))
        shortcut(QKeySequence(QKeySequence::Refresh), &VaultScreen::syncNow);
    shortcut(QKeySequence(QKeySequence::New), [this] { openEditor(); });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma), &VaultScreen::openSettings);

    _tick.setInterval(15000);
    connect(&_tick, &QTimer::timeout, this, &VaultScreen::refreshSyncBar);
    connect(&_scope.controller, &AppController::changed, this, &VaultScreen::refresh);
    refresh();
}

void VaultScreen::refresh() {
    const AppController& c = _scope.controller;
    _syncButton->setBusy(c.syncing());
    refreshBanner();
    refreshSyncBar();
    refreshHosts();
    const qsizetype identities = c.identities().size();
    _identityCount->setText(identities == 1 ? QStringLiteral("1 saved")
                                            : QString::number(identities) + QStringLiteral(" saved"));
    _identities->setClickable(static_cast<bool>(_scope.hooks.openIdentities));
}

void VaultScreen::refreshBanner() {
    const AppController& c = _scope.controller;
    const std::optional<UpdateInfo>& update = c.availableUpdate();
    const bool show = update && !c.updateBannerDismissed();
    if (show && _banner) {
        // Every check may bring a new description of the same version (a signature
        // added, the URL moved): Install acts on the latest one.
        _banner->setRelease(*update);
    } else if (show) {
        AppController* controller = &_scope.controller;
        _banner = new UpdateBanner(
            *update, [controller] { controller->dismissUpdateBanner(); }, _scope.hooks.installUpdate,
            _bannerSlot);
        _bannerSlot->layout()->addWidget(_banner);
        _banner->show();
    } else if (_banner) {
        // The banner may be the sender of this change (its close button): delete later.
        _banner->hide();
        _banner->deleteLater();
        _banner = nullptr;
    }
    _bannerSlot->setVisible(show);
}

void VaultScreen::refreshSyncBar() {
    const AppController& c = _scope.controller;
    const bool error = c.syncError().has_value();
    QString text;
    if (c.syncing())
        text = QStringLiteral("Syncing changes…");
    else if (error)
        text = *c.syncError();
    else if (!c.lastSyncedAt())
        text = QStringLiteral("Connected · waiting for first sync");
    else
        text =
            QStringLiteral("All changes synced · ") + relativeTime(*c.lastSyncedAt(), c.clock().nowLocal());

    const QColor dot = error ? colors::error : c.syncing() ? colors::primary : colors::secondary;
    auto* label = _syncBar->findChild<ElidedLabel*>(QStringLiteral("syncText"));
    label->setText(text);
    label->setColor(error ? colors::error : colors::muted);
    static_cast<StatusDot*>(_syncBar->findChild<QWidget*>(QStringLiteral("syncDot")))->setColor(dot);
    _syncBar->setBorderColor(error ? withOpacity(colors::error, 0.35) : colors::border);
    _syncBar->findChild<QPushButton*>(QStringLiteral("retryButton"))->setVisible(error);
}

void VaultScreen::refreshHosts() {
    const QList<Host> hosts = _scope.controller.hosts();
    const bool canConnect = static_cast<bool>(_scope.hooks.openTerminal);
    _hostsSection->setVisible(!hosts.isEmpty());
    _empty->setVisible(hosts.isEmpty());
    _hostCount->setText(QString::number(hosts.size()));
    if (hosts == _shownHosts && _cards->count() == hosts.size())
        return;
    _shownHosts = hosts;

    // Cards are reused in place; only a changed host repaints its card.
    QWidget* holder = _cards->parentWidget();
    for (qsizetype i = 0; i < hosts.size(); ++i) {
        if (i < _cards->count()) {
            auto* card = static_cast<HostCard*>(_cards->itemAt(static_cast<int>(i))->widget());
            if (!(card->host() == hosts.at(i)))
                card->setHost(hosts.at(i));
            card->setCanConnect(canConnect);
            continue;
        }
        auto* card = new HostCard(hosts.at(i), canConnect, holder);
        card->canOpenFiles = static_cast<bool>(_scope.hooks.openFiles);
        card->onConnect = [this](const Host& host) {
            connectTo(host);
        };
        card->onMenu = [this](const Host& host, const QString& value) {
            if (value == QLatin1String("edit"))
                openEditor(host);
            else if (value == QLatin1String("files") && _scope.hooks.openFiles)
                _scope.hooks.openFiles(_scope, host);
            else if (value == QLatin1String("delete"))
                confirmDelete(host);
        };
        _cards->addWidget(card);
        card->show();
    }
    while (_cards->count() > hosts.size()) {
        QLayoutItem* item = _cards->takeAt(_cards->count() - 1);
        QWidget* extra = item->widget();
        delete item;
        // A card's own menu may be what led here: delete it once that has returned.
        extra->hide();
        extra->deleteLater();
    }
}

void VaultScreen::openEditor(const std::optional<Host>& host) {
    _scope.stack.push(new HostEditorScreen(_scope, host));
}

void VaultScreen::openSettings() {
    _scope.stack.push(new SettingsScreen(_scope));
}

void VaultScreen::syncNow() {
    AppController& c = _scope.controller;
    if (c.syncing())
        return;
    // Not awaited: the run reports through the controller's notifications.
    c.syncNow(false);
}

void VaultScreen::connectTo(const Host& host) {
    if (_scope.hooks.openTerminal)
        _scope.hooks.openTerminal(_scope, host);
}

QCoro::Task<void> VaultScreen::confirmDelete(Host host) {
    QPointer<VaultScreen> self(this);
    AppScope& scope = _scope;
    // Built before the wait: temporaries inside a co_await expression are not safe
    // with every compiler this code meets.
    ConfirmRequest request{QStringLiteral("Delete host?"),
                           QStringLiteral("Remove ") + host.label +
                               QStringLiteral(" from every synced device?"),
                           QStringLiteral("Delete")};
    const bool yes = co_await scope.prompts.confirm(this, std::move(request));
    if (!yes || !self)
        co_return;
    try {
        co_await scope.controller.deleteHost(host.id);
    } catch (...) {
        // Not reported: the host stays in the list, which shows that it was not deleted.
    }
}

void VaultScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Nothing is focused at first, so no control shows a focus ring until the
    // keyboard is used; Tab starts at the title bar.
    if (!isAncestorOf(QApplication::focusWidget()))
        setFocus(Qt::OtherFocusReason);
    refreshSyncBar();
    _tick.start();
}

void VaultScreen::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    _tick.stop();
}

} // namespace velmor::ui
