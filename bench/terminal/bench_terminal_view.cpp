// The view during a flood of output, on the offscreen platform: paints per second
// against the display rate, bytes shown per second, and how long a keystroke posted
// during the flood waits before its bytes reach the output callback.
#include "streams.h"
#include "terminal/terminal_model.h"
#include "ui/fonts.h"
#include "ui/terminal/terminal_view.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <cstdio>

using velmor::terminal::TerminalModel;
using velmor::ui::TerminalView;

namespace {

class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    velmor::ui::registerFonts();

    TerminalModel model(80, 24);
    TerminalView view(model);
    view.resize(1600, 1000);
    view.show();
    view.setFocus();
    QApplication::processEvents();

    const double refresh = view.screen() ? view.screen()->refreshRate() : 60.0;
    const std::string stream =
        velmor::bench::logLines(16u << 20) + velmor::bench::colouredLs(16u << 20, model.cols());

    PaintCounter counter;
    view.installEventFilter(&counter);

    // The flood: the source keeps 4 MiB waiting, like a reader that stops while the
    // view has a backlog and resumes when it drains.
    size_t offset = 0;
    qint64 fed = 0;
    QTimer source;
    source.setInterval(0);
    QObject::connect(&source, &QTimer::timeout, [&] {
        while (view.pendingBytes() < (4 << 20)) {
            const size_t n = std::min<size_t>(1 << 20, stream.size() - offset);
            view.feed(std::string_view(stream).substr(offset, n));
            fed += qint64(n);
            offset = (offset + n) % stream.size();
        }
    });

    // Keystrokes posted every 50 ms; latency until their bytes are sent.
    QElapsedTimer clock;
    clock.start();
    qint64 postedAt = -1;
    std::vector<double> latencies;
    model.onOutput = [&](std::string s) {
        if (postedAt >= 0 && s == "x") {
            latencies.push_back(double(clock.nsecsElapsed() - postedAt) / 1e6);
            postedAt = -1;
        }
    };
    QTimer typist;
    typist.setInterval(50);
    QObject::connect(&typist, &QTimer::timeout, [&] {
        if (postedAt >= 0)
            return;
        postedAt = clock.nsecsElapsed();
        QCoreApplication::postEvent(&view, new QKeyEvent(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, "x"));
    });

    const int seconds = 4;
    counter.paints = 0;
    const qint64 start = clock.elapsed();
    source.start();
    typist.start();
    QTimer::singleShot(seconds * 1000, &app, &QApplication::quit);
    app.exec();
    const double elapsed = double(clock.elapsed() - start) / 1000.0;
    const qint64 shown = fed - view.pendingBytes();

    const double paintsPerSecond = counter.paints / elapsed;
    const double mbps = double(shown) / elapsed / 1e6;
    std::sort(latencies.begin(), latencies.end());
    const double worst = latencies.empty() ? 0 : latencies.back();
    const double median = latencies.empty() ? 0 : latencies[latencies.size() / 2];
    const double frameMs = 1000.0 / refresh;
    std::printf("flood through the view for %.1f s at %dx%d: %d paints, display rate %.0f Hz\n", elapsed,
                model.cols(), model.rows(), counter.paints, refresh);
    std::printf("output shown: %.1f MB/s; keystrokes: %zu, median %.2f ms, worst %.2f ms until sent\n", mbps,
                latencies.size(), median, worst);
    std::printf("bench terminal_flood_paints: %.1f paints/s (%.2fx display rate)\n", paintsPerSecond,
                paintsPerSecond / refresh);
    // The same stream through the engine alone, for reference.
    double engine = 0;
    {
        TerminalModel alone(model.cols(), model.rows());
        QElapsedTimer t;
        t.start();
        for (size_t pos = 0; pos < stream.size(); pos += 1 << 16)
            alone.write(std::string_view(stream).substr(pos, 1 << 16));
        engine = double(stream.size()) / (double(t.nsecsElapsed()) / 1e9) / 1e6;
    }
    std::printf("bench terminal_flood_throughput: %.1f MB/s (%.2fx engine alone)\n", mbps, mbps / engine);
    std::printf("bench terminal_flood_key_latency: %.2f ms (%.2fx frame interval)\n", worst, worst / frameMs);
    return 0;
}
