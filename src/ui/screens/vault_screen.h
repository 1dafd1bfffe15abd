#pragma once
// The vault screen: the first screen while the vault is unlocked.

#include "ui/elements/app_scope.h"

#include <QWidget>

namespace velmor::ui {

class VaultScreen : public QWidget {
public:
    explicit VaultScreen(AppScope& scope, QWidget* parent = nullptr);

private:
    AppScope& _scope;
};

} // namespace velmor::ui
