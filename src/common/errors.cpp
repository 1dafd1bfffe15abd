/*
 * Converts between QString and the UTF-8 text that standard exceptions carry.
 */
#include "common/errors.h"

namespace velmor {

VelmorError::VelmorError(const QString& message) : std::runtime_error(message.toStdString()) {}

QString errorText(const std::exception& e) { return QString::fromUtf8(e.what()); }

} // namespace velmor
