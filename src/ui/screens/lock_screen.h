#pragma once
// The lock screen: the window's first screen whenever no session is unlocked. Two
// modes — creating an account and unlocking an existing one — over one form (sync
// server, email, master password) that is checked on submit and handed to the
// controller's createAccount or unlock. It shows the controller's sign-in error (or,
// when there is none, the start-up storage error) and a spinner while a sign-in
// runs; it never navigates: the root replaces it when a session starts.
//
// Created anew each time it becomes the first screen, from the remembered server
// URL, email and account flag; what the user types survives the controller's
// notifications. Lives on the UI thread; keeps a reference to the scope.

#include "ui/elements/app_scope.h"

#include <QCoroTask>
#include <QWidget>

class QLabel;
class QPushButton;

namespace velmor::ui {

class ElidedLabel;
class ErrorBanner;
class PrimaryButton;
class TextField;

class LockScreen : public QWidget {
    Q_OBJECT

public:
    LockScreen(AppScope& scope, const QString& serverUrl, const QString& email, bool hasAccount,
               QWidget* parent = nullptr);

    bool isCreating() const { return _creating; }

    // Validates the form and starts the sign-in; does nothing while one runs. A sign-in
    // to another account than the remembered one erases the local vault: when that
    // would lose unsynced changes, the user is asked first (Cancel sends nothing).
    QCoro::Task<void> submit();
    // Switches between creating an account and unlocking; clears the sign-in error.
    void toggleMode();

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;

private:
    void refresh();
    void applyMode();

    AppScope& _scope;
    bool _creating;
    bool _focusedOnce = false;
    QLabel* _title;
    ElidedLabel* _subtitle;
    TextField* _server;
    TextField* _email;
    TextField* _password;
    QWidget* _bannerGap;
    ErrorBanner* _banner;
    PrimaryButton* _submit;
    QPushButton* _toggle;
};

} // namespace velmor::ui
