#pragma once
// Registration of gallery pages. A page builds a widget in one state and returns it;
// the gallery shows it offscreen at the page's size, lets the event loop settle, and
// writes <name>.png.
//
//   VELMOR_GALLERY_PAGE(splash, 900, 640) {
//       return new SplashScreen;
//   }
//
// A page may also return nullptr after writing its own PNG (gallery::outputPath).

#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>

namespace velmor::gallery {

struct Page {
    QString name;
    QSize size;
    std::function<QWidget*()> build;
};

int registerPage(Page page);

// Full path of <name>.png in the output folder.
QString outputPath(const QString& name);

// Runs the event loop for the given time, so timers, animations and queued work
// of a page get to run before the picture is taken.
void settle(int milliseconds = 150);

// Renders a widget that is already shown to <name>.png.
void save(QWidget* widget, const QString& name);

} // namespace velmor::gallery

#define VELMOR_GALLERY_CONCAT2(a, b) a##b
#define VELMOR_GALLERY_CONCAT(a, b) VELMOR_GALLERY_CONCAT2(a, b)
#define VELMOR_GALLERY_PAGE(name, width, height)                                                          \
    static QWidget* VELMOR_GALLERY_CONCAT(galleryPage_, name)();                                         \
    [[maybe_unused]] static const int VELMOR_GALLERY_CONCAT(galleryReg_, name) =                         \
        ::velmor::gallery::registerPage(                                                                 \
            {QStringLiteral(#name), QSize(width, height), &VELMOR_GALLERY_CONCAT(galleryPage_, name)});   \
    static QWidget* VELMOR_GALLERY_CONCAT(galleryPage_, name)()
