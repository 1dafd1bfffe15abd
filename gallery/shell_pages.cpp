// The application shell: splash screen and logo.
#include "gallery.h"

#include "ui/elements/velmor_logo.h"
#include "ui/screens/splash_screen.h"

#include <QHBoxLayout>

using namespace velmor::ui;

VELMOR_GALLERY_PAGE(splash, 900, 640) { return new SplashScreen; }

VELMOR_GALLERY_PAGE(logo_sizes, 420, 220) {
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("velmorRoot"));
    auto* row = new QHBoxLayout(w);
    for (double size : {88.0, 76.0, 28.0})
        row->addWidget(new VelmorLogo(size, w), 0, Qt::AlignCenter);
    return w;
}
