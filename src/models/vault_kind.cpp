#include "models/vault_kind.h"

namespace velmor {

QString toString(VaultKind kind) {
    return kind == VaultKind::Identity ? QStringLiteral("identity") : QStringLiteral("host");
}

std::optional<VaultKind> tryParseVaultKind(const QString& text) {
    if (text == QLatin1String("host"))
        return VaultKind::Host;
    if (text == QLatin1String("identity"))
        return VaultKind::Identity;
    return std::nullopt;
}

} // namespace velmor
