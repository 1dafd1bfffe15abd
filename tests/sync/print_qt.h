#pragma once
// Readable failure output for Qt texts in GoogleTest assertions.

#include <QString>
#include <optional>
#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
