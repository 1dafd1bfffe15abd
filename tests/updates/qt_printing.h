#pragma once
// Readable GoogleTest output for Qt values used in these tests. (QString prints
// through operator<<, so this stays compatible with harnesses that add PrintTo.)

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <ostream>

inline std::ostream& operator<<(std::ostream& os, const QString& text) {
    return os << text.toStdString();
}
inline void PrintTo(const QByteArray& bytes, std::ostream* os) {
    *os << '"' << (bytes.size() > 400 ? bytes.left(400).toStdString() + "..." : bytes.toStdString()) << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* os) {
    *os << '[';
    for (qsizetype i = 0; i < list.size(); ++i)
        *os << (i ? ", " : "") << '"' << list[i].toStdString() << '"';
    *os << ']';
}
