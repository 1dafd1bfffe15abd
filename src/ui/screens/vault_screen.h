#pragma once
// The vault screen: the window's first screen while the vault is unlocked. Shows the
// update offer, the sync state, the hosts and the way to the identities; from it the
// user connects to a host, adds, edits and deletes hosts, syncs (the sync button, F5)
// and opens the settings (Ctrl+,). New host: the floating button or Ctrl+N.
//
// Holds no state of its own: it redraws from the controller at each notification.
// Host cards are reused across redraws and only repainted when their host changed,
// so a notification costs little even with a thousand hosts. Lives on the UI thread;
// keeps a reference to the scope.

#include "models/host.h"
#include "ui/elements/app_scope.h"

#include <QCoroTask>
#include <QList>
#include <QTimer>
#include <QWidget>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace velmor::ui {

class ActionRow;
class Card;
class FloatingActionButton;
class IconButton;
class ScrollColumn;
class UpdateBanner;

class VaultScreen : public QWidget {
    Q_OBJECT

public:
    explicit VaultScreen(AppScope& scope, QWidget* parent = nullptr);

    // Opens the host editor for a new host (host absent) or for `host`.
    void openEditor(const std::optional<Host>& host = std::nullopt);
    void openSettings();
    // Starts a sync run the user asked for; ignored while one runs.
    void syncNow();
    // Asks for confirmation, then deletes the host.
    QCoro::Task<void> confirmDelete(Host host);
    void connectTo(const Host& host);

protected:
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    void refresh();
    void refreshBanner();
    void refreshSyncBar();
    void refreshHosts();

    AppScope& _scope;
    IconButton* _syncButton;
    IconButton* _settingsButton;
    ScrollColumn* _page;
    QWidget* _bannerSlot;
    UpdateBanner* _banner = nullptr;
    Card* _syncBar;
    QWidget* _hostsSection;
    QLabel* _hostCount;
    QVBoxLayout* _cards;
    QList<Host> _shownHosts;
    Card* _empty;
    ActionRow* _identities;
    QLabel* _identityCount;
    FloatingActionButton* _newHost;
    QTimer _tick;
};

// The accent colour of a host's avatar: one of four, picked by a stable hash of the
// label, so a label has the same colour on every device and at every start.
QColor hostAccent(const QString& label);

} // namespace velmor::ui
