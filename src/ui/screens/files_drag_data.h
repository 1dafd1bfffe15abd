#pragma once
// FilesDragData: what a drag out of the file list carries. It offers "text/uri-list"
// at once but holds no file until a drop target asks for the data (delayed rendering,
// which both Windows' OLE drag and X11/Wayland selections do at the drop): the first
// request downloads the entries into a fresh folder below the screen's drag folder,
// waiting while the transfers show in the queue as usual, and answers with the local
// paths; later requests of the same drag get the same paths. The copies stay until the
// screen closes, because a file manager may copy them after the drop has returned.
// Dropped back on the list it is refused (it would upload what was just listed). The
// screen does the downloading (FileBrowserScreen::_fetchForDrag). UI thread only.

#include <QByteArray>
#include <QList>
#include <QMimeData>
#include <QPointer>
#include <QUrl>

namespace velmor::ui {

class FileBrowserScreen;

class FilesDragData : public QMimeData {
    Q_OBJECT
public:
    FilesDragData(FileBrowserScreen* screen, QByteArray folder, QList<QByteArray> names);
    QStringList formats() const override;
    bool hasFormat(const QString& mimeType) const override;
    const QList<QByteArray>& names() const { return _names; }
    // Whether the downloads were started (a target asked for the data).
    bool fetched() const { return _fetched; }

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

private:
    QPointer<FileBrowserScreen> _screen;
    QByteArray _folder;
    QList<QByteArray> _names;
    mutable bool _fetched = false;
    mutable QList<QUrl> _urls;
};

} // namespace velmor::ui
