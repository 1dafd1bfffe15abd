#pragma once
// The kind of a vault item: what its sealed record holds.

#include <QString>

#include <optional>

namespace velmor {

enum class VaultKind { Host, Identity };

// "host" or "identity".
QString toString(VaultKind kind);

// The kind whose name equals the text exactly (case-sensitive); none otherwise.
std::optional<VaultKind> tryParseVaultKind(const QString& text);

} // namespace velmor
