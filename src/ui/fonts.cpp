#include "ui/fonts.h"

#include <QFontDatabase>
#include <QStringList>

namespace velmor::ui {

void registerFonts() {
    static bool done = false;
    if (done)
        return;
    done = true;
    for (const char* name : {"JetBrainsMono-Regular.ttf", "JetBrainsMono-Bold.ttf", "JetBrainsMono-Italic.ttf",
                             "JetBrainsMono-BoldItalic.ttf", "MaterialIcons-Regular.ttf", "Inter-Regular.otf",
                             "Inter-Medium.otf", "Inter-SemiBold.otf", "Inter-Bold.otf"})
        QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/") + QLatin1String(name));
}

} // namespace velmor::ui
