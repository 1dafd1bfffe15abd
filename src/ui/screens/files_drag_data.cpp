#include "ui/screens/files_drag_data.h"

#include "ui/screens/file_browser_screen.h"

namespace velmor::ui {

FilesDragData::FilesDragData(FileBrowserScreen* screen, QByteArray folder, QList<QByteArray> names)
    : _screen(screen), _folder(std::move(folder)), _names(std::move(names)) {}

QStringList FilesDragData::formats() const {
    return {QStringLiteral("text/uri-list")};
}

bool FilesDragData::hasFormat(const QString& mimeType) const {
    return mimeType == QLatin1String("text/uri-list");
}

QVariant FilesDragData::retrieveData(const QString& mimeType, QMetaType type) const {
    if (mimeType != QLatin1String("text/uri-list"))
        return {};
    if (!_fetched) {
        _fetched = true;
        if (_screen)
            _urls = _screen->_fetchForDrag(_folder, _names);
    }
    if (type.id() == QMetaType::QByteArray || type.id() == QMetaType::QString) {
        QByteArray text;
        for (const QUrl& url : _urls)
            text += url.toEncoded() + "\r\n";
        return type.id() == QMetaType::QString ? QVariant(QString::fromUtf8(text)) : QVariant(text);
    }
    QVariantList urls;
    for (const QUrl& url : _urls)
        urls.append(url);
    return urls;
}

} // namespace velmor::ui
