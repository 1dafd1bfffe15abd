#include "models/host.h"

#include "common/errors.h"

#include <cmath>

namespace velmor {

Json Host::toJson() const {
    Json j = Json::object();
    j["id"] = toStd(id);
    j["label"] = toStd(label);
    j["address"] = toStd(address);
    j["port"] = port;
    j["username"] = toStd(username);
    j["identityId"] = identityId ? Json(toStd(*identityId)) : Json(nullptr);
    Json tagArray = Json::array();
    for (const QString& t : tags)
        tagArray.push_back(toStd(t));
    j["tags"] = std::move(tagArray);
    j["alwaysConnected"] = alwaysConnected;
    j["createdAt"] = createdAt;
    j["updatedAt"] = updatedAt;
    return j;
}

namespace {

// The text form of one tag element: strings as they are, other values as JSON text
// (a number 5 becomes "5", the literal true becomes "true").
QString tagText(const Json& element) {
    if (element.is_string())
        return QString::fromStdString(element.get_ref<const std::string&>());
    if (element.is_number_float()) {
        const double d = element.get<double>();
        // Whole numbers read as integers ("5", not "5.0"); the range check comes first
        // because converting a double outside 64 bits is undefined.
        constexpr double Limit = 9223372036854775808.0; // 2^63
        if (d >= -Limit && d < Limit && d == std::trunc(d))
            return QString::number(static_cast<qint64>(d));
    }
    return QString::fromStdString(dumpCompact(element));
}

} // namespace

Host Host::fromJson(const Json& json) {
    if (!json.is_object())
        throw TypeError("A host record must be a JSON object");
    Host h;
    h.id = requiredText(json, "id");
    h.label = optionalText(json, "label").value_or(QString());
    h.address = optionalText(json, "address").value_or(QString());
    h.port = optionalInteger(json, "port").value_or(22);
    h.username = optionalText(json, "username").value_or(QString());
    h.identityId = optionalText(json, "identityId");
    if (const Json* tags = findValue(json, "tags")) {
        if (!tags->is_array())
            throw TypeError("\"tags\" must be an array");
        for (const Json& t : *tags)
            h.tags.append(tagText(t));
    }
    h.alwaysConnected = isTrue(json, "alwaysConnected");
    h.createdAt = optionalInteger(json, "createdAt").value_or(0);
    h.updatedAt = optionalInteger(json, "updatedAt").value_or(0);
    return h;
}

Host Host::copyWith(const Changes& changes) const {
    Host h = *this;
    if (changes.alwaysConnected)
        h.alwaysConnected = *changes.alwaysConnected;
    if (changes.createdAt)
        h.createdAt = *changes.createdAt;
    if (changes.updatedAt)
        h.updatedAt = *changes.updatedAt;
    return h;
}

QString Host::endpoint() const {
    return username + QLatin1Char('@') + address + QLatin1Char(':') + QString::number(port);
}

QString Host::avatarLetter() const {
    QString source = label.trimmed();
    if (source.isEmpty())
        source = address;
    if (source.isEmpty())
        return QStringLiteral("?");
    const int length = (source.size() > 1 && source.at(0).isHighSurrogate() && source.at(1).isLowSurrogate()) ? 2 : 1;
    // QString::toUpper applies the Unicode default case mapping, independent of locale.
    return source.left(length).toUpper();
}

} // namespace velmor
