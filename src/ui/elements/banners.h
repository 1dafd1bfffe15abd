#pragma once
// The two boxed messages of the screens.
//
// ErrorBanner: one error text in a rounded box tinted with the error colour (the
// lock screen's sign-in and storage errors; any form-level failure).
//
// UpdateBanner: the offer of a newer release at the top of the vault screen — a
// blue-bordered box with a system-update icon, "Velmor <version> is available", an
// "Install" text button and a small close button ("Dismiss"). Install calls the
// install hook (disabled while the hook is empty) with the banner's current release;
// close calls onDismiss.

#include "ui/elements/update_hooks.h"
#include "updates/update_info.h"

#include <QFrame>
#include <functional>

class QPushButton;

namespace velmor::ui {

class ElidedLabel;
class IconButton;

class ErrorBanner : public QFrame {
    Q_OBJECT

public:
    explicit ErrorBanner(const QString& text = {}, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    ElidedLabel* _text;
};

class UpdateBanner : public QFrame {
    Q_OBJECT

public:
    UpdateBanner(const UpdateInfo& release, std::function<void()> onDismiss, InstallUpdateHook install,
                 QWidget* parent = nullptr);

    QString text() const;
    // The release Install acts on. The owner passes every newer description of the
    // offered release (the same version republished with another URL, checksum or
    // signature), so Install never uses a stale one.
    const UpdateInfo& release() const { return _release; }
    void setRelease(const UpdateInfo& release);
    QPushButton* installButton() const { return _install; }
    IconButton* dismissButton() const { return _dismiss; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    UpdateInfo _release;
    ElidedLabel* _text;
    QPushButton* _install;
    IconButton* _dismiss;
};

} // namespace velmor::ui
