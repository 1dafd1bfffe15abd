// Entry point of the Velmor desktop client.
#include "app/velmor_app.h"
#include "ui/theme/theme.h"

#include <QApplication>
#include <QLocale>

int main(int argc, char** argv) {
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velmor"));
    QApplication::setApplicationDisplayName(QStringLiteral("Velmor"));
    QApplication::setApplicationVersion(QStringLiteral(VELMOR_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("velmor"));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    velmor::ui::applyTheme(app);

    velmor::VelmorApp window;
    window.show();
    // The first screen puts the keyboard focus in its first field; that only reaches
    // the user when the window is the active one, which not every window manager (or
    // none at all) makes a new window by itself.
    window.activateWindow();
    return QApplication::exec();
}
