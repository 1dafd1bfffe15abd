#include "sync/stored_item.h"

#include "common/errors.h"

namespace velmor {

Json StoredItem::toJson() const {
    Json j = Json::object();
    j["kind"] = toStd(toString(kind));
    j["cipher"] = toStd(cipher);
    j["nonce"] = toStd(nonce);
    j["mac"] = toStd(mac);
    j["hlc"] = toStd(hlc);
    j["deleted"] = deleted;
    j["updatedAt"] = updatedAt;
    j["dirty"] = dirty;
    return j;
}

StoredItem StoredItem::fromRecord(const QString& id, const Json& record) {
    if (!record.is_object())
        throw TypeError(QStringLiteral("The stored item %1 is not a JSON object").arg(id));
    StoredItem item;
    item.id = id;
    item.kind = tryParseVaultKind(optionalText(record, "kind").value_or(QString())).value_or(VaultKind::Host);
    item.cipher = optionalText(record, "cipher").value_or(QString());
    item.nonce = optionalText(record, "nonce").value_or(QString());
    item.mac = optionalText(record, "mac").value_or(QString());
    item.hlc = optionalText(record, "hlc").value_or(QString());
    item.deleted = isTrue(record, "deleted");
    item.updatedAt = optionalInteger(record, "updatedAt").value_or(0);
    item.dirty = isTrue(record, "dirty");
    return item;
}

} // namespace velmor
