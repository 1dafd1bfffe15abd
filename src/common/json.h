#pragma once
// JSON with key order kept. Every record, envelope, file line and request body whose
// key order is fixed is built as an ordered_json and written compact.

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>

#include <optional>
#include <string>

namespace velmor {

using Json = nlohmann::ordered_json;

inline std::string toStd(const QString& s) { return s.toStdString(); }
inline QString fromStd(const std::string& s) { return QString::fromStdString(s); }

// Compact UTF-8 text; invalid UTF-8 inside strings is replaced, never thrown on.
std::string dumpCompact(const Json& value);
QByteArray dumpCompactBytes(const Json& value);

// Parses JSON text; a syntax error raises FormatError.
Json parseJson(const QByteArray& text);
Json parseJson(std::string_view text);

// Readers for records from outside. A value that is present but of the wrong type
// raises TypeError naming the key; JSON null and a missing key count as absent.
std::optional<QString> optionalText(const Json& object, const char* key);
QString requiredText(const Json& object, const char* key);
// Any JSON number, truncated toward zero and clamped to the 64-bit range.
std::optional<qint64> optionalInteger(const Json& object, const char* key);
qint64 requiredInteger(const Json& object, const char* key);
// True only for the JSON literal true.
bool isTrue(const Json& object, const char* key);
// JSON value of a present, non-null key, or nullptr.
const Json* findValue(const Json& object, const char* key);

// A JSON number truncated toward zero and clamped to the 64-bit range.
qint64 truncateNumber(const Json& number);

} // namespace velmor
