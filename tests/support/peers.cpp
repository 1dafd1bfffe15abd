#include "support/peers.h"

#include <QDir>
#include <QtGlobal>

namespace velmor::test {

bool inCi() {
    const QByteArray v = qgetenv("CI");
    return !v.isEmpty() && v != "0" && v.toLower() != "false";
}

QString env(const char* name) { return QString::fromLocal8Bit(qgetenv(name)); }

QString sourceDir() {
    const QString dir = env("VELMOR_SOURCE_DIR");
    return dir.isEmpty() ? QDir::currentPath() : dir;
}

QString binaryDir() {
    const QString dir = env("VELMOR_BINARY_DIR");
    return dir.isEmpty() ? QDir::currentPath() : dir;
}

} // namespace velmor::test
