#pragma once
// The lock screen: the first screen whenever no session is unlocked. Created anew
// each time it becomes the first screen, from the remembered server URL, email and
// account flag.

#include "ui/elements/app_scope.h"

#include <QWidget>

namespace velmor::ui {

class LockScreen : public QWidget {
public:
    LockScreen(AppScope& scope, const QString& serverUrl, const QString& email, bool hasAccount,
               QWidget* parent = nullptr);

private:
    AppScope& _scope;
};

} // namespace velmor::ui
