#include "ui/screens/vault_screen.h"

#include <QLabel>
#include <QVBoxLayout>

namespace velmor::ui {

VaultScreen::VaultScreen(AppScope& scope, QWidget* parent) : QWidget(parent), _scope(scope) {
    setObjectName(QStringLiteral("vaultScreen"));
    auto* column = new QVBoxLayout(this);
    column->addWidget(new QLabel(QStringLiteral("Velmor"), this), 0, Qt::AlignCenter);
}

} // namespace velmor::ui
