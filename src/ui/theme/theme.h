#pragma once
// The one visual theme of the application: a dark scheme seeded from the brand blue,
// applied app-wide through the Fusion style, a palette and a style sheet.
//
// Widgets ask for themed variants through dynamic properties set with the helpers
// below (for example a primary button, a text button, a field in its error state),
// so the look lives in one place.

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>
#include <optional>

class QLabel;

class QApplication;
class QWidget;
class QPushButton;

namespace velmor::ui {

namespace colors {
inline const QColor primary{0x4F, 0x8C, 0xFF};      // brand blue: buttons, focus, links, spinners
inline const QColor secondary{0x2B, 0xD9, 0xB8};    // teal: second gradient stop
inline const QColor surface{0x11, 0x18, 0x23};      // cards, panels
inline const QColor error{0xFF, 0x6B, 0x6B};        // error text, borders, banners
inline const QColor onSurface{0xE8, 0xEE, 0xF6};    // text on surfaces
inline const QColor background{0x0A, 0x0F, 0x14};   // window background
inline const QColor muted{0x8C, 0x9A, 0xAB};        // secondary text, labels, hints
inline const QColor fieldFill{0x18, 0x22, 0x2F};    // text field fill, notices
inline const QColor border{0x24, 0x30, 0x40};       // borders, dividers
inline const QColor disabledFill{0x1B, 0x2B, 0x47}; // disabled primary button
inline const QColor amber{0xF6, 0xC1, 0x77};        // always-connected bolt, reconnecting
inline const QColor violet{0xB0, 0x7C, 0xFF};
inline const QColor orange{0xFF, 0xA9, 0x4D};
} // namespace colors

// "#RRGGBB" or "rgba(r,g,b,a)" for style sheets.
QString css(const QColor& color);
// The colour with the given opacity (0..1).
QColor withOpacity(QColor color, double opacity);

struct Theme {
    QPalette palette;
    QString styleSheet;
    QFont font;
};

// The application's theme.
Theme buildVelmorTheme();

// Registers the embedded fonts and installs the theme on the application.
void applyTheme(QApplication& app);

// A font of the given pixel size and weight in the application's sans family.
QFont uiFont(double pixelSize, int weight = QFont::Normal);
// JetBrains Mono (falling back to the system's monospace font) at a pixel size.
QFont monoFont(double pixelSize, int weight = QFont::Normal);

// Themed variants, selected by dynamic property "variant".
void makePrimaryButton(QPushButton* button); // full width, 52 high, filled blue
void makeTextButton(QPushButton* button);    // blue text, no frame
void makeFilledButton(QPushButton* button);  // compact filled blue (dialog actions)
// Marks a field as failing validation (error border) or clears the mark.
void setFieldError(QWidget* field, bool error);
// Re-applies the style sheet to a widget after one of its dynamic properties changed.
void repolish(QWidget* widget);
// Sets a widget's text colour (labels, buttons) through its own style sheet.
void setTextColor(QWidget* widget, const QColor& color);
// The line under a field: the error in red when there is one, else the help text in
// grey, else nothing (hidden).
void showFieldMessage(QLabel* line, const std::optional<QString>& error, const QString& help);

} // namespace velmor::ui
