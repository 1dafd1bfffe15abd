#include "models/identity.h"

#include "common/errors.h"

namespace velmor {

IdentityType parseIdentityType(const std::optional<QString>& text) {
    if (text && *text == QLatin1String("key"))
        return IdentityType::Key;
    if (text && *text == QLatin1String("agent"))
        return IdentityType::Agent;
    return IdentityType::Password;
}

QString toString(IdentityType type) {
    switch (type) {
    case IdentityType::Key:
        return QStringLiteral("key");
    case IdentityType::Agent:
        return QStringLiteral("agent");
    case IdentityType::Password:
        break;
    }
    return QStringLiteral("password");
}

namespace {

const char* const kIdentityKeys[] = {"id",        "label",      "type",
                                     "password",  "privateKeyPem", "passphrase",
                                     "publicKey", "publicKeyFingerprint", "createdAt",
                                     "updatedAt"};

bool isKnown(const std::string& key) {
    for (const char* k : kIdentityKeys)
        if (key == k)
            return true;
    return false;
}

Json textOrNull(const std::optional<QString>& v) { return v ? Json(toStd(*v)) : Json(nullptr); }

} // namespace

Json Identity::toJson() const {
    Json j = Json::object();
    j["id"] = toStd(id);
    j["label"] = toStd(label);
    j["type"] = toStd(toString(type));
    j["password"] = textOrNull(password);
    j["privateKeyPem"] = textOrNull(privateKeyPem);
    j["passphrase"] = textOrNull(passphrase);
    j["publicKey"] = textOrNull(publicKey);
    j["publicKeyFingerprint"] = textOrNull(publicKeyFingerprint);
    j["createdAt"] = createdAt;
    j["updatedAt"] = updatedAt;
    for (const auto& [key, value] : otherKeys.items())
        if (!j.contains(key))
            j[key] = value;
    return j;
}

Identity Identity::fromJson(const Json& json) {
    if (!json.is_object())
        throw TypeError("An identity record must be a JSON object");
    Identity i;
    i.id = requiredText(json, "id");
    i.label = optionalText(json, "label").value_or(QString());
    i.type = parseIdentityType(optionalText(json, "type"));
    i.password = optionalText(json, "password");
    i.privateKeyPem = optionalText(json, "privateKeyPem");
    i.passphrase = optionalText(json, "passphrase");
    i.publicKey = optionalText(json, "publicKey");
    i.publicKeyFingerprint = optionalText(json, "publicKeyFingerprint");
    i.createdAt = optionalInteger(json, "createdAt").value_or(0);
    i.updatedAt = optionalInteger(json, "updatedAt").value_or(0);
    for (const auto& [key, value] : json.items())
        if (!isKnown(key))
            i.otherKeys[key] = value;
    return i;
}

Identity Identity::copyWith(const Changes& changes) const {
    Identity i = *this;
    if (changes.createdAt)
        i.createdAt = *changes.createdAt;
    if (changes.updatedAt)
        i.updatedAt = *changes.updatedAt;
    if (changes.publicKey)
        i.publicKey = changes.publicKey;
    if (changes.publicKeyFingerprint)
        i.publicKeyFingerprint = changes.publicKeyFingerprint;
    return i;
}

bool Identity::isUsable() const {
    if (type == IdentityType::Agent)
        return true;
    if (type == IdentityType::Password)
        return password && !password->isEmpty();
    return privateKeyPem && !privateKeyPem->trimmed().isEmpty();
}

} // namespace velmor
