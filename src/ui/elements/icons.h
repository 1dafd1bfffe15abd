#pragma once
// Icons drawn from the embedded Material Icons font. A glyph is a code point of that
// font; the constants below name the ones the screens use (add more as needed, from
// the font's published code-point list).

#include "ui/elements/text_label.h"

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace velmor::ui {

namespace icons {
inline const QString add = QStringLiteral("\ue145");
inline const QString alternateEmail = QStringLiteral("\ue0e6");
inline const QString arrowBack = QStringLiteral("\ue5c4");
inline const QString autorenew = QStringLiteral("\ue863");
inline const QString autoAwesome = QStringLiteral("\ue65f"); // sparkle
inline const QString bolt = QStringLiteral("\uea0b");
inline const QString check = QStringLiteral("\ue5ca");
inline const QString chevronRight = QStringLiteral("\ue5cc");
inline const QString close = QStringLiteral("\ue5cd");
inline const QString contentCopy = QStringLiteral("\ue14d");
inline const QString deleteOutline = QStringLiteral("\ue872");
inline const QString devices = QStringLiteral("\ue1b1");
inline const QString dns = QStringLiteral("\ue875");
inline const QString download = QStringLiteral("\ue2c4");
inline const QString edit = QStringLiteral("\ue3c9");
inline const QString error = QStringLiteral("\ue000");
inline const QString errorOutline = QStringLiteral("\ue001");
inline const QString expandMore = QStringLiteral("\ue5cf");
inline const QString key = QStringLiteral("\ue73c");
inline const QString label = QStringLiteral("\ue892");
inline const QString linkOff = QStringLiteral("\ue16f");
inline const QString lock = QStringLiteral("\ue897");
inline const QString lockOpen = QStringLiteral("\ue898");
inline const QString lockOutline = QStringLiteral("\ue899");
inline const QString moreVert = QStringLiteral("\ue5d4");
inline const QString notifications = QStringLiteral("\ue7f4");
inline const QString password = QStringLiteral("\uf042");
inline const QString person = QStringLiteral("\ue7fd");
inline const QString settings = QStringLiteral("\ue8b8");
inline const QString share = QStringLiteral("\ue80d");
inline const QString shield = QStringLiteral("\ue9e0");
inline const QString sync = QStringLiteral("\ue627");
inline const QString systemUpdate = QStringLiteral("\ue62a");
inline const QString tag = QStringLiteral("\uf05b");
inline const QString terminal = QStringLiteral("\ueb8e");
inline const QString update = QStringLiteral("\ue923");
inline const QString visibility = QStringLiteral("\ue8f4");
inline const QString visibilityOff = QStringLiteral("\ue8f5");
inline const QString vpnKey = QStringLiteral("\ue0da");
} // namespace icons

// The icon font at a pixel size.
QFont iconFont(int pixelSize);

// A glyph rendered at a logical size for a device pixel ratio.
QPixmap iconPixmap(const QString& glyph, int size, const QColor& color, qreal devicePixelRatio = 1.0);

// An icon with the glyph in one colour (normal) and the muted colour (disabled),
// sharp at any size and screen scale.
QIcon makeIcon(const QString& glyph, const QColor& color);

// A label that shows one glyph.
class IconLabel : public TextLabel {
    Q_OBJECT

public:
    IconLabel(const QString& glyph, int size, const QColor& color, QWidget* parent = nullptr);
    void setGlyph(const QString& glyph);
    void setColor(const QColor& color);

private:
    QColor _color;
};

} // namespace velmor::ui
