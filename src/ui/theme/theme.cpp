#include "ui/theme/theme.h"

#include "ui/fonts.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>

namespace velmor::ui {

QString css(const QColor& c) {
    if (c.alpha() == 255)
        return c.name(QColor::HexRgb);
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

QColor withOpacity(QColor color, double opacity) {
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

QFont uiFont(double pixelSize, int weight) {
    QFont f = QApplication::font();
    f.setPixelSize(qRound(pixelSize));
    f.setWeight(static_cast<QFont::Weight>(weight));
    return f;
}

QFont monoFont(double pixelSize, int weight) {
    QFont f(QStringLiteral("JetBrains Mono"));
    f.setFamilies({QStringLiteral("JetBrains Mono"), QStringLiteral("monospace")});
    f.setStyleHint(QFont::Monospace);
    f.setPixelSize(qRound(pixelSize));
    f.setWeight(static_cast<QFont::Weight>(weight));
    // Programming ligatures would merge characters of host names and keys.
    f.setStyleStrategy(QFont::PreferNoShaping);
    return f;
}

namespace {

QString styleSheet() {
    // Colours of the component table; sizes in pixels.
    QString s = QStringLiteral(R"(
QWidget#velmorRoot, QMainWindow { background: @background; }
QDialog { background: @surface; }
QWidget { color: @onSurface; }
QToolTip { background: @fieldFill; color: @onSurface; border: 1px solid @border; padding: 4px 8px; border-radius: 6px; }

QLineEdit, QPlainTextEdit, QTextEdit, QSpinBox, QComboBox {
    background: @fieldFill; color: @onSurface; border: 1px solid @border; border-radius: 12px;
    padding: 15px 16px; selection-background-color: @primary; selection-color: white;
}
QPlainTextEdit, QTextEdit { padding: 10px 12px; }
QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QComboBox:focus { border: 2px solid @primary; padding: 14px 15px; }
QPlainTextEdit:focus, QTextEdit:focus { padding: 9px 11px; }
QLineEdit[error="true"], QPlainTextEdit[error="true"], QTextEdit[error="true"] { border: 1px solid @error; }
QLineEdit[error="true"]:focus { border: 2px solid @error; padding: 14px 15px; }
QPlainTextEdit[error="true"]:focus, QTextEdit[error="true"]:focus { border: 2px solid @error; padding: 9px 11px; }
QLineEdit:disabled { color: @muted; }
QLineEdit[bare="true"], QLineEdit[bare="true"]:focus, QLineEdit[bare="true"][error="true"],
QLineEdit[bare="true"][error="true"]:focus { background: transparent; border: none; padding: 0; margin: 0; }
QComboBox::drop-down { border: none; width: 28px; }
QComboBox QAbstractItemView { background: @fieldFill; border: 1px solid @border; selection-background-color: @disabledFill; outline: none; padding: 4px; }
QComboBox QAbstractItemView::item { min-height: 36px; padding: 0 12px; border-radius: 8px; }
QComboBox QAbstractItemView::item:selected { background: @disabledFill; color: @onSurface; }

QPushButton { background: @fieldFill; color: @onSurface; border: 1px solid @border; border-radius: 10px; padding: 8px 16px; }
QPushButton:hover { border-color: @primary; }
QPushButton:focus { border-color: @primary; }
QPushButton[variant="primary"] {
    background: @primary; color: white; border: none; border-radius: 12px;
    min-height: 52px; max-height: 52px; font-size: 15px; font-weight: 600; padding: 0 16px;
}
QPushButton[variant="primary"]:hover { background: #6A9EFF; }
QPushButton[variant="primary"]:focus { border: 2px solid #A9C6FF; }
QPushButton[variant="primary"]:disabled { background: @disabledFill; color: @muted; }
QPushButton[variant="filled"] { background: @primary; color: white; border: none; border-radius: 10px; padding: 9px 18px; font-weight: 600; }
QPushButton[variant="filled"]:hover { background: #6A9EFF; }
QPushButton[variant="filled"]:focus { border: 2px solid #A9C6FF; }
QPushButton[variant="filled"]:disabled { background: @disabledFill; color: @muted; }
QPushButton[variant="text"] { background: transparent; color: @primary; border: none; padding: 8px 10px; font-weight: 600; }
QPushButton[variant="text"]:hover { background: rgba(79,140,255,30); border-radius: 8px; }
QPushButton[variant="text"]:focus { background: rgba(79,140,255,40); border-radius: 8px; }
QPushButton[variant="text"]:disabled { color: @muted; }

QToolButton { background: transparent; border: none; border-radius: 8px; padding: 6px; color: @onSurface; }
QToolButton:hover { background: rgba(255,255,255,18); }
QToolButton:disabled { color: @muted; }
QToolButton:focus { background: rgba(79,140,255,40); }
QToolButton::menu-indicator { image: none; width: 0; }

QMenu { background: @fieldFill; border: 1px solid @border; border-radius: 10px; padding: 6px; }
QMenu::item { padding: 8px 18px; border-radius: 6px; }
QMenu::item:selected { background: @disabledFill; }
QMenu::separator { height: 1px; background: @border; margin: 4px 8px; }

QScrollArea { background: transparent; border: none; }
QScrollArea > QWidget > QWidget { background: transparent; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: @border; border-radius: 4px; min-height: 32px; }
QScrollBar::handle:vertical:hover { background: #34455C; }
QScrollBar:horizontal { background: transparent; height: 10px; margin: 2px; }
QScrollBar::handle:horizontal { background: @border; border-radius: 4px; min-width: 32px; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }

QFrame[frameShape="4"], QFrame[frameShape="5"] { color: @border; background: @border; border: none; max-height: 1px; }
QProgressBar { background: @fieldFill; border: none; border-radius: 3px; max-height: 6px; }
QProgressBar::chunk { background: @primary; border-radius: 3px; }
QCheckBox { spacing: 8px; }
)");
    const std::pair<const char*, QColor> names[] = {
        {"@background", colors::background}, {"@onSurface", colors::onSurface},
        {"@fieldFill", colors::fieldFill},   {"@border", colors::border},
        {"@primary", colors::primary},       {"@error", colors::error},
        {"@muted", colors::muted},           {"@disabledFill", colors::disabledFill},
        {"@surface", colors::surface},
    };
    for (const auto& [name, color] : names)
        s.replace(QLatin1String(name), css(color));
    return s;
}

} // namespace

Theme buildVelmorTheme() {
    Theme theme;
    QPalette p;
    p.setColor(QPalette::Window, colors::background);
    p.setColor(QPalette::WindowText, colors::onSurface);
    p.setColor(QPalette::Base, colors::fieldFill);
    p.setColor(QPalette::AlternateBase, colors::surface);
    p.setColor(QPalette::Text, colors::onSurface);
    p.setColor(QPalette::PlaceholderText, colors::muted);
    p.setColor(QPalette::Button, colors::fieldFill);
    p.setColor(QPalette::ButtonText, colors::onSurface);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Highlight, colors::primary);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, colors::primary);
    p.setColor(QPalette::ToolTipBase, colors::fieldFill);
    p.setColor(QPalette::ToolTipText, colors::onSurface);
    p.setColor(QPalette::Light, colors::border);
    p.setColor(QPalette::Midlight, colors::border);
    p.setColor(QPalette::Mid, colors::border);
    p.setColor(QPalette::Dark, colors::background);
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::Disabled, QPalette::Text, colors::muted);
    p.setColor(QPalette::Disabled, QPalette::WindowText, colors::muted);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, colors::muted);
    theme.palette = p;
    theme.styleSheet = styleSheet();
    QFont font = QApplication::font();
    // Inter is compiled in; the platform faces stand in where a build lacks it.
    font.setFamilies({QStringLiteral("Inter"), QStringLiteral("Segoe UI"), QStringLiteral("Noto Sans"),
                      QStringLiteral("DejaVu Sans")});
    font.setStyleHint(QFont::SansSerif);
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setPixelSize(14);
    theme.font = font;
    return theme;
}

void applyTheme(QApplication& app) {
    registerFonts();
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        app.setStyle(fusion);
    const Theme theme = buildVelmorTheme();
    app.setPalette(theme.palette);
    app.setFont(theme.font);
    app.setStyleSheet(theme.styleSheet);
}

namespace {
void setVariant(QPushButton* button, const char* variant) {
    button->setProperty("variant", QString::fromLatin1(variant));
    button->setCursor(Qt::PointingHandCursor);
    // Keyboard focus only: a click acts at once and leaves no focus ring behind.
    button->setFocusPolicy(Qt::TabFocus);
    repolish(button);
}
} // namespace

void makePrimaryButton(QPushButton* button) {
    setVariant(button, "primary");
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    button->setMinimumHeight(52);
}

void makeTextButton(QPushButton* button) {
    setVariant(button, "text");
}

void makeFilledButton(QPushButton* button) {
    setVariant(button, "filled");
}

void setFieldError(QWidget* field, bool error) {
    if (field->property("error").toBool() == error)
        return;
    field->setProperty("error", error);
    repolish(field);
}

void setTextColor(QWidget* widget, const QColor& color) {
    widget->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(color)));
}

void showFieldMessage(QLabel* line, const std::optional<QString>& error, const QString& help) {
    if (error) {
        line->setText(*error);
        setTextColor(line, colors::error);
        line->show();
    } else if (!help.isEmpty()) {
        line->setText(help);
        setTextColor(line, colors::muted);
        line->show();
    } else {
        line->clear();
        line->hide();
    }
}

void repolish(QWidget* widget) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

} // namespace velmor::ui
