#pragma once
// Base64 as the vault writes and reads it. Written with the standard alphabet and "="
// padding; read strictly: the standard and the URL-safe alphabets are both accepted
// (even mixed), padding to a multiple of four characters is required, and nothing else
// (no white space, no stray "=") is allowed. Plain functions, safe on any thread.

#include <QByteArray>
#include <QString>

namespace velmor {

// Standard alphabet, "=" padding.
QString encodeBase64(const QByteArray& bytes);

// Strict decoding as above; anything else raises FormatError. The empty text gives
// no bytes.
QByteArray decodeBase64Strict(const QString& text);

} // namespace velmor
