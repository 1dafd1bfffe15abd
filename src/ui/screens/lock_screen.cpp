#include "ui/screens/lock_screen.h"

#include "controller/app_controller.h"
#include "ui/elements/velmor_logo.h"
#include "ui/theme/theme.h"

#include <QLabel>
#include <QVBoxLayout>

namespace velmor::ui {

LockScreen::LockScreen(AppScope& scope, const QString&, const QString& email, bool hasAccount, QWidget* parent)
    : QWidget(parent), _scope(scope) {
    setObjectName(QStringLiteral("lockScreen"));
    auto* column = new QVBoxLayout(this);
    column->addStretch();
    column->addWidget(new VelmorLogo(76, this), 0, Qt::AlignHCenter);
    auto* title = new QLabel(hasAccount ? QStringLiteral("Welcome back") : QStringLiteral("Create your vault"), this);
    title->setFont(uiFont(26, QFont::Bold));
    column->addWidget(title, 0, Qt::AlignHCenter);
    auto* note = new QLabel(email, this);
    note->setStyleSheet(QStringLiteral("color: %1;").arg(css(colors::muted)));
    column->addWidget(note, 0, Qt::AlignHCenter);
    if (const auto& err = _scope.controller.storageError()) {
        auto* error = new QLabel(*err, this);
        error->setWordWrap(true);
        error->setStyleSheet(QStringLiteral("color: %1;").arg(css(colors::error)));
        column->addWidget(error, 0, Qt::AlignHCenter);
    }
    column->addStretch();
}

} // namespace velmor::ui
