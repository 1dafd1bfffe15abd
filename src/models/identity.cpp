#include "models/identity.h"

#include "common/errors.h"

namespace velmor {

IdentityType parseIdentityType(const std::optional<QString>& text) {
    return (text && *text == QLatin1String("key")) ? IdentityType::Key : IdentityType::Password;
}

QString toString(IdentityType type) {
    return type == IdentityType::Key ? QStringLiteral("key") : QStringLiteral("password");
}

namespace {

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
    if (type == IdentityType::Password)
        return password && !password->isEmpty();
    return privateKeyPem && !privateKeyPem->trimmed().isEmpty();
}

} // namespace velmor
