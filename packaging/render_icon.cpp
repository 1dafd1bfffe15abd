// velmor-icon: renders the program icon from the logo drawn in ui/elements, so the
// installed icon always matches the one the program paints.
//
//   velmor-icon <output dir>
//
// Writes velmor.png (256 x 256, for the Linux desktop entry) and velmor.ico (16 to
// 256 pixels, PNG-compressed entries, for the Windows program file). Runs on the
// offscreen platform; exits 1 when a file cannot be written.

#include "ui/elements/velmor_logo.h"
#include "ui/fonts.h"

#include <QApplication>
#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTextStream>

namespace {

// The mark with a small transparent margin, as desktop icons are drawn.
QImage renderIcon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    const double mark = size * 0.9;
    const QPixmap pixmap = velmor::ui::VelmorLogo::renderMark(mark);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const double offset = (size - mark) / 2.0;
    painter.drawPixmap(QRectF(offset, offset, mark, mark), pixmap, QRectF(pixmap.rect()));
    return image;
}

QByteArray png(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// An ICO file whose entries are PNG images (understood since Windows Vista).
QByteArray ico(const QList<int>& sizes) {
    QList<QByteArray> images;
    for (int size : sizes)
        images.append(png(renderIcon(size)));
    QByteArray out;
    QDataStream stream(&out, QIODevice::WriteOnly);
    stream.setByteOrder(QDataStream::LittleEndian);
    stream << quint16(0) << quint16(1) << quint16(sizes.size());
    quint32 offset = 6 + 16 * static_cast<quint32>(sizes.size());
    for (qsizetype i = 0; i < sizes.size(); ++i) {
        const quint8 dimension = sizes[i] >= 256 ? 0 : static_cast<quint8>(sizes[i]);
        stream << dimension << dimension << quint8(0) << quint8(0) << quint16(1) << quint16(32)
               << quint32(images[i].size()) << offset;
        offset += static_cast<quint32>(images[i].size());
    }
    for (const QByteArray& image : images)
        stream.writeRawData(image.constData(), static_cast<int>(image.size()));
    return out;
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    velmor::ui::registerFonts();
    const QStringList args = app.arguments();
    const QDir out(args.size() > 1 ? args.at(1) : QDir::currentPath());
    QDir().mkpath(out.path());
    QTextStream err(stderr);
    if (!writeFile(out.filePath("velmor.png"), png(renderIcon(256))) ||
        !writeFile(out.filePath("velmor.ico"), ico({16, 24, 32, 48, 64, 128, 256}))) {
        err << "velmor-icon: cannot write to " << out.path() << "\n";
        return 1;
    }
    return 0;
}
