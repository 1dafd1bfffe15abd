/*
 * Writes JSON as compact text, parses it, and reads typed values out of records. The readers all
 * go through findValue, which folds a missing key, a JSON null and a non-object into one absent
 * result. The optional readers then check the type, and the required ones build on them and turn
 * absence into a TypeError. Integers also pass through truncateNumber.
 */
#include "common/json.h"

#include "common/errors.h"

#include <cmath>
#include <limits>

namespace velmor {

std::string dumpCompact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

QByteArray dumpCompactBytes(const Json& value) { return QByteArray::fromStdString(dumpCompact(value)); }

Json parseJson(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& e) {
        throw FormatError(std::string("Invalid JSON: ") + e.what());
    }
}

Json parseJson(const QByteArray& text) { return parseJson(std::string_view(text.constData(), text.size())); }

const Json* findValue(const Json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    // Points into object, so it is valid only while object lives and is not changed.
    return &*it;
}

std::optional<QString> optionalText(const Json& object, const char* key) {
    const Json* v = findValue(object, key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        throw TypeError(QStringLiteral("\"%1\" must be a string").arg(QLatin1String(key)));
    return QString::fromStdString(v->get_ref<const std::string&>());
}

QString requiredText(const Json& object, const char* key) {
    auto v = optionalText(object, key);
    if (!v)
        throw TypeError(QStringLiteral("\"%1\" is required").arg(QLatin1String(key)));
    return *v;
}

qint64 truncateNumber(const Json& number) {
    if (number.is_number_integer()) {
        if (number.is_number_unsigned()) {
            const auto u = number.get<std::uint64_t>();
            // The cast would make a larger value negative, so 2^63 yields 2^63 - 1.
            return u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())
                       ? std::numeric_limits<qint64>::max()
                       : static_cast<qint64>(u);
        }
        return number.get<std::int64_t>();
    }
    const double d = number.get<double>();
    if (std::isnan(d))
        return 0;
    // As a double this literal is exactly 2^63, one past the largest qint64, and casting it would
    // be undefined. In range, 2.9 gives 2 and -2.9 gives -2.
    if (d >= 9.2233720368547758e18)
        return std::numeric_limits<qint64>::max();
    if (d <= -9.2233720368547758e18)
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(std::trunc(d));
}

std::optional<qint64> optionalInteger(const Json& object, const char* key) {
    const Json* v = findValue(object, key);
    if (!v)
        return std::nullopt;
    if (!v->is_number())
        throw TypeError(QStringLiteral("\"%1\" must be a number").arg(QLatin1String(key)));
    return truncateNumber(*v);
}

qint64 requiredInteger(const Json& object, const char* key) {
    auto v = optionalInteger(object, key);
    if (!v)
        throw TypeError(QStringLiteral("\"%1\" is required").arg(QLatin1String(key)));
    return *v;
}

bool isTrue(const Json& object, const char* key) {
    const Json* v = findValue(object, key);
    // The string "true" or the number 1 gives false here, not a TypeError.
    return v && v->is_boolean() && v->get<bool>();
}

} // namespace velmor
