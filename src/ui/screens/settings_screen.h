#pragma once
// The settings screen: the account and this device, the sync state with a way to
// sync now, the security actions (lock; sign out and erase this device, after a
// confirmation) and the update state with a way to check for and install an update.
// Holds no state of its own: redraws from the controller at every notification.
// Escape and Back close it; the shell closes it when the session ends.
// Lives on the UI thread on the screen stack; keeps a reference to the scope.

#include "ui/elements/app_scope.h"

#include <QCoroTask>
#include <QTimer>
#include <QWidget>
#include <optional>

class QLabel;
class QPushButton;

namespace velmor::ui {

class ActionRow;
class Card;
class ElidedLabel;
class IconButton;
class Spinner;
class Switch;

class SettingsScreen : public QWidget {
    Q_OBJECT

public:
    explicit SettingsScreen(AppScope& scope, QWidget* parent = nullptr);

    void close();
    // Asks for confirmation, then signs out and erases this device.
    QCoro::Task<void> confirmWipe();

protected:
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    void refresh();
    void refreshSync();
    void refreshUpdates();
    void syncNow();

    AppScope& _scope;
    ElidedLabel* _email;
    ElidedLabel* _server;
    ElidedLabel* _device;
    ActionRow* _syncRow;
    Spinner* _syncSpinner;
    QWidget* _syncErrorDivider;
    ActionRow* _syncErrorRow;
    Switch* _reopenTabs;
    ElidedLabel* _version;
    Spinner* _checkSpinner;
    QPushButton* _check;
    QWidget* _offer;
    ElidedLabel* _offerTitle;
    ElidedLabel* _offerNotes;
    QPushButton* _install;
    QTimer _tick;
};

} // namespace velmor::ui
