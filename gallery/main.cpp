// Renders every registered page to a PNG file, on the offscreen platform by default.
#include "gallery.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTextStream>
#include <QTimer>

#include <memory>
#include <vector>

#if __has_include("ui/fonts.h")
#include "ui/fonts.h"
#define VELMOR_GALLERY_HAS_FONTS 1
#endif
#if __has_include("ui/theme/theme.h")
#include "ui/theme/theme.h"
#define VELMOR_GALLERY_HAS_THEME 1
#endif

namespace velmor::gallery {

namespace {

std::vector<Page>& pages() {
    static std::vector<Page> list;
    return list;
}

QString& outputDir() {
    static QString dir;
    return dir;
}

} // namespace

int registerPage(Page page) {
    pages().push_back(std::move(page));
    return static_cast<int>(pages().size());
}

QString outputPath(const QString& name) { return QDir(outputDir()).filePath(name + QStringLiteral(".png")); }

void settle(int milliseconds) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < milliseconds)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
}

void save(QWidget* widget, const QString& name) { widget->grab().save(outputPath(name)); }

} // namespace velmor::gallery

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("velmor-gallery"));
#ifdef VELMOR_GALLERY_HAS_FONTS
    velmor::ui::registerFonts();
#endif
#ifdef VELMOR_GALLERY_HAS_THEME
    velmor::ui::applyTheme(app);
#endif
    const QStringList args = app.arguments();
    velmor::gallery::outputDir() = args.size() > 1 ? args.at(1) : QDir::current().filePath(QStringLiteral("gallery"));
    const QString filter = args.size() > 2 ? args.at(2) : QString();
    QDir().mkpath(velmor::gallery::outputDir());

    QTextStream out(stdout);
    int written = 0;
    for (const auto& page : velmor::gallery::pages()) {
        if (!filter.isEmpty() && !page.name.contains(filter))
            continue;
        std::unique_ptr<QWidget> widget(page.build());
        if (widget) {
            widget->resize(page.size);
            widget->show();
            velmor::gallery::settle();
            velmor::gallery::save(widget.get(), page.name);
        }
        out << velmor::gallery::outputPath(page.name) << '\n';
        ++written;
    }
    out << written << " page(s) written to " << velmor::gallery::outputDir() << '\n';
    return 0;
}
