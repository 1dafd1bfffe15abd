#pragma once
// The widgets with which the terminal screen shows a connection, apart from the flow
// that decides what they show (terminal_screen_connection.cpp): the status pill and
// the host's avatar of the top bar, and the terminal card with its chrome (window
// dots, the tab with the host and its status dot, the "SSH" caption), the connection
// strip (what went wrong or the countdown, with Reconnect or Stop), the overlay of
// the first connection and the footer.
//
// Each widget shows what it is given and decides nothing: the screen passes a status
// (TerminalScreen's values) and its layout flags. A set() with the values already
// shown changes and repaints nothing, so the screen may call it at every refresh.
// Painted by hand in the terminal's dark palette, which the status colours below
// belong to. UI thread only.

#include "ui/screens/terminal_screen.h"

#include <QColor>
#include <QString>
#include <QWidget>
#include <functional>

class QLabel;
class QPushButton;

namespace velmor::ui {

class ElidedLabel;
class ForwardsPanel;
class IconButton;
class IconLabel;
class Spinner;

namespace terminal_widgets {

// The colours of the statuses (TerminalScreen::statusColor) and of the strip.
inline const QColor kBlue{0x4F, 0x8C, 0xFF};
inline const QColor kTeal{0x2B, 0xD9, 0xB8};
inline const QColor kAmber{0xF6, 0xC1, 0x77};
inline const QColor kGrey{0x8C, 0x9A, 0xAB};
inline const QColor kRed{0xFF, 0x6B, 0x6B};

class Dot;
class TrafficLights;

// The host's letter on a rounded blue-to-teal square.
class HostAvatar final : public QWidget {
public:
    HostAvatar(QString letter, QWidget* parent);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString _letter;
};

// The status badge of the top bar: a ring while busy (connecting, reconnecting) or a
// dot, and the status's label unless `showLabel` is off. Its tooltip and accessible
// name are the label either way.
class StatusPill final : public QWidget {
public:
    explicit StatusPill(QWidget* parent);
    void set(const QString& status, bool showLabel);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString _status;
    bool _showLabel = true;
    QColor _color = kBlue;
    Spinner* _spinner;
    Dot* _dot;
    QLabel* _label;
};

// The terminal card's title bar: lights, the tab with the host's label and the
// status dot, and the "SSH" caption. The compact form keeps only the tab.
class TerminalChrome final : public QWidget {
public:
    TerminalChrome(const QString& label, QWidget* parent);
    void set(const QString& status, bool compact);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    TrafficLights* _lights;
    QWidget* _gap;
    ElidedLabel* _label;
    Dot* _dot;
    QLabel* _caption;
};

// The bar between the chrome and the terminal while the connection is down: an icon
// and a text in one colour, and one button.
class ConnectionStrip final : public QWidget {
public:
    explicit ConnectionStrip(QWidget* parent);
    QPushButton* button() const { return _button; }
    void set(const QColor& color, const QString& glyph, const QString& text, const QString& button);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor _color;
    QString _glyph;
    IconLabel* _icon;
    ElidedLabel* _text;
    QPushButton* _button;
};

// Shown over the terminal during the screen's first connection, before any output:
// "Connecting to <label>" over the endpoint. Clicks and keys pass through to the view.
class ConnectingOverlay final : public QWidget {
public:
    ConnectingOverlay(const Host& host, QWidget* parent);

protected:
    void paintEvent(QPaintEvent*) override;
};

// The bar under the terminal: a lock (closed while connected), the status text, the
// AUTO badge while always connected, and the endpoint. The compact form drops the
// badge's text and the endpoint.
class TerminalFooter final : public QWidget {
public:
    TerminalFooter(const QString& endpoint, QWidget* parent);
    void set(const QString& status, bool alwaysConnected, bool compact);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString _status;
    bool _always = false;
    bool _compact = false;
    IconLabel* _lock;
    QLabel* _text;
    QWidget* _badge;
    QLabel* _auto;
    QLabel* _endpoint;
};

// The rounded frame around chrome, strip, terminal and footer, at most 1240 pixels
// wide. Reports each resize through `onResize`, so the screen can switch the compact
// form.
class TerminalCard final : public QWidget {
public:
    std::function<void()> onResize;

    explicit TerminalCard(QWidget* parent);

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
};

} // namespace terminal_widgets

// The screen's widgets, made by its constructor and refreshed from its state.
class TerminalScreen::Parts {
public:
    IconButton* back = nullptr;
    ElidedLabel* label = nullptr;
    ElidedLabel* endpoint = nullptr;
    terminal_widgets::StatusPill* pill = nullptr;
    IconButton* menuButton = nullptr;
    terminal_widgets::TerminalCard* card = nullptr;
    terminal_widgets::TerminalChrome* chrome = nullptr;
    terminal_widgets::ConnectionStrip* strip = nullptr;
    ForwardsPanel* forwards = nullptr;
    terminal_widgets::ConnectingOverlay* overlay = nullptr;
    terminal_widgets::TerminalFooter* footer = nullptr;
};

} // namespace velmor::ui
