#include "ui/screens/lock_screen.h"

#include "controller/app_controller.h"
#include "ui/elements/banners.h"
#include "ui/elements/elided_label.h"
#include "ui/elements/icon_button.h"
#include "ui/elements/icons.h"
#include "ui/elements/primary_button.h"
#include "ui/elements/prompts.h"
#include "ui/elements/scroll_column.h"
#include "ui/elements/text_field.h"
#include "ui/elements/velmor_logo.h"
#include "ui/theme/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRadialGradient>
#include <QUrl>
#include <QVBoxLayout>

namespace velmor::ui {

namespace {

const QString kPasswordHelp = QStringLiteral("At least 8 characters. It cannot be recovered.");

std::optional<QString> checkServer(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("Sync server URL is required");
    // Any URI reference passes; a bare host name is completed by the controller.
    if (!QUrl(trimmed, QUrl::StrictMode).isValid())
        return QStringLiteral("Enter a valid URL");
    return std::nullopt;
}

std::optional<QString> checkEmail(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("Email is required");
    if (!trimmed.contains(QLatin1Char('@')))
        return QStringLiteral("Enter a valid email");
    return std::nullopt;
}

std::optional<QString> checkPassword(const QString& text) {
    // Counted in UTF-16 code units, exactly as typed.
    if (text.size() < 8)
        return QStringLiteral("Use at least 8 characters");
    return std::nullopt;
}

ConfirmRequest accountSwitchQuestion(const AppController& controller, int lost) {
    const QString changes =
        lost == 1 ? QStringLiteral("1 unsynced change") : QStringLiteral("%1 unsynced changes").arg(lost);
    return {QStringLiteral("Sign in to another account?"),
            QStringLiteral("This device holds %1 of %2 on %3 that never reached its server. Signing in to "
                           "another account erases this device's vault first, and the %4 will be lost.")
                .arg(changes, controller.email(), controller.serverUrl(),
                     lost == 1 ? QStringLiteral("change") : QStringLiteral("changes")),
            QStringLiteral("Erase and sign in")};
}

} // namespace

LockScreen::LockScreen(AppScope& scope, const QString& serverUrl, const QString& email, bool hasAccount,
                       QWidget* parent)
    : QWidget(parent), _scope(scope), _creating(!hasAccount) {
    setObjectName(QStringLiteral("lockScreen"));
    setFocusPolicy(Qt::StrongFocus);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* page = new ScrollColumn(420, QMargins(24, 32, 24, 32), true, this);
    outer->addWidget(page);
    QWidget* col = page->columnWidget();

    page->add(new VelmorLogo(76, col), 0, Qt::AlignHCenter);
    page->addSpacing(26);

    _title = new QLabel(col);
    QFont titleFont = uiFont(26, QFont::Bold);
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.4);
    _title->setFont(titleFont);
    _title->setAlignment(Qt::AlignCenter);
    _title->setObjectName(QStringLiteral("lockTitle"));
    page->add(_title);
    page->addSpacing(8);

    _subtitle = new ElidedLabel(QString(), 0, col);
    _subtitle->setObjectName(QStringLiteral("lockSubtitle"));
    _subtitle->setFont(uiFont(14));
    _subtitle->setLineHeight(1.45);
    _subtitle->setColor(colors::muted);
    _subtitle->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    page->add(_subtitle);
    page->addSpacing(30);

    _server = new TextField(QStringLiteral("Sync server"), col);
    _server->setObjectName(QStringLiteral("serverField"));
    _server->setHint(QStringLiteral("https://sync.example.com"));
    _server->setLeadingIcon(icons::dns);
    _server->setText(serverUrl);
    _server->input()->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoPredictiveText |
                                          Qt::ImhNoAutoUppercase);
    _server->setValidator(checkServer);
    page->add(_server);
    page->addSpacing(12);

    _email = new TextField(QStringLiteral("Email"), col);
    _email->setObjectName(QStringLiteral("emailField"));
    _email->setLeadingIcon(icons::alternateEmail);
    _email->setText(email);
    _email->input()->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoPredictiveText |
                                         Qt::ImhNoAutoUppercase);
    _email->setValidator(checkEmail);
    _email->setMaxLength(320); // the longest address the sync service takes
    page->add(_email);
    page->addSpacing(12);

    _password = new TextField(QStringLiteral("Master password"), col);
    _password->setObjectName(QStringLiteral("passwordField"));
    _password->setLeadingIcon(icons::lock);
    _password->setObscurable(true);
    _password->input()->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData |
                                            Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    _password->setValidator(checkPassword);
    page->add(_password);

    _bannerGap = new QWidget(col);
    _bannerGap->setFixedHeight(14);
    page->add(_bannerGap);
    _banner = new ErrorBanner(QString(), col);
    page->add(_banner);
    page->addSpacing(22);

    _submit = new PrimaryButton(QString(), col);
    _submit->setObjectName(QStringLiteral("submitButton"));
    page->add(_submit);
    page->addSpacing(10);

    _toggle = new QPushButton(col);
    _toggle->setObjectName(QStringLiteral("modeButton"));
    makeTextButton(_toggle);
    page->add(_toggle, 0, Qt::AlignHCenter);
    page->addSpacing(26);

    auto* footer = new QWidget(col);
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(0, 0, 0, 0);
    footerRow->setSpacing(7);
    footerRow->addStretch();
    footerRow->addWidget(new IconLabel(icons::shield, 15, colors::muted, footer));
    auto* footerText =
        new QLabel(QStringLiteral("End-to-end encrypted · the server never sees your data"), footer);
    footerText->setFont(uiFont(12));
    setTextColor(footerText, colors::muted);
    footerRow->addWidget(footerText);
    footerRow->addStretch();
    page->add(footer);

    // Enter moves on through the form; in the password field it submits.
    connect(_server, &TextField::submitted, this, [this] { _email->setFocus(Qt::TabFocusReason); });
    connect(_email, &TextField::submitted, this, [this] { _password->setFocus(Qt::TabFocusReason); });
    connect(_password, &TextField::submitted, this, [this] { submit(); });
    connect(_submit, &QPushButton::clicked, this, [this] { submit(); });
    connect(_toggle, &QPushButton::clicked, this, &LockScreen::toggleMode);
    connect(&_scope.controller, &AppController::changed, this, &LockScreen::refresh);

    setTabOrder(_server->input(), _email->input());
    setTabOrder(_email->input(), _password->input());
    setTabOrder(_password->input(), _password->obscureToggle());
    setTabOrder(_password->obscureToggle(), _submit);
    setTabOrder(_submit, _toggle);

    applyMode();
    refresh();
}

void LockScreen::applyMode() {
    _title->setText(_creating ? QStringLiteral("Create your vault") : QStringLiteral("Welcome back"));
    _subtitle->setText(_creating ? QStringLiteral("One encrypted vault for every server you manage.")
                                 : QStringLiteral("Unlock your encrypted vault to sync and connect."));
    _password->setHelpText(_creating ? kPasswordHelp : QString());
    _submit->setLabel(_creating ? QStringLiteral("Create account") : QStringLiteral("Unlock"));
    _toggle->setText(_creating ? QStringLiteral("I already have an account")
                               : QStringLiteral("New here? Create an account"));
}

void LockScreen::refresh() {
    const AppController& c = _scope.controller;
    const std::optional<QString>& shown = c.error() ? c.error() : c.storageError();
    _banner->setText(shown.value_or(QString()));
    _banner->setVisible(shown.has_value());
    _bannerGap->setVisible(shown.has_value());
    _submit->setBusy(c.busy());
    _toggle->setEnabled(!c.busy());
}

void LockScreen::toggleMode() {
    _creating = !_creating;
    applyMode();
    _scope.controller.clearError();
}

QCoro::Task<void> LockScreen::submit() {
    AppController& controller = _scope.controller;
    if (controller.busy())
        co_return;
    if (!TextField::validateAll({_server, _email, _password}))
        co_return;
    const QString email = _email->text();
    const QString password = _password->text();
    const QString server = _server->text();
    // Signing in to another account erases this device's vault first; changes that
    // never reached the remembered account's server would go with it, so the user
    // decides before anything is sent.
    if (const int lost = controller.unsyncedChangesLostBySignIn(email, server); lost > 0) {
        QPointer<LockScreen> self(this);
        const bool erase = co_await _scope.prompts.confirm(this, accountSwitchQuestion(controller, lost));
        if (!self || !erase || controller.busy())
            co_return;
    }
    setFocus(Qt::OtherFocusReason);
    // The outcome shows through the controller: its error in the banner, or a new
    // first screen. This screen may be gone when the call returns; nothing follows.
    try {
        if (_creating)
            co_await controller.createAccount(email, password, server);
        else
            co_await controller.unlock(email, password, server);
    } catch (...) {
        // Sign-in reports its failures through the controller's error field.
    }
}

void LockScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (_focusedOnce)
        return;
    _focusedOnce = true;
    // The first field still to fill in; with everything remembered, the password.
    TextField* first = _server->text().trimmed().isEmpty()  ? _server
                       : _email->text().trimmed().isEmpty() ? _email
                                                            : _password;
    first->setFocus(Qt::OtherFocusReason);
}

void LockScreen::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const double shorter = qMin(width(), height());
    QRadialGradient gradient(QPointF(width() / 2.0, 0), 1.4 * shorter);
    gradient.setColorAt(0, withOpacity(colors::disabledFill, 0.75));
    gradient.setColorAt(1, colors::background);
    p.fillRect(rect(), colors::background);
    p.fillRect(rect(), gradient);
}

} // namespace velmor::ui
