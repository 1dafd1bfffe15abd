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
    return QApplication::exec();
}
