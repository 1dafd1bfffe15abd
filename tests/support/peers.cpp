/*
 * Reads the tests' environment variables and returns the source and build paths fixed at compile
 * time.
 */
#include "support/peers.h"

#include <QDir>
#include <QtGlobal>

namespace velmor::test {

bool inCi() {
    const QByteArray v = qgetenv("CI");
    // Case is ignored for false, so CI=False counts as a local run.
    return !v.isEmpty() && v != "0" && v.toLower() != "false";
}

QString env(const char* name) { return QString::fromLocal8Bit(qgetenv(name)); }

QString sourceDir() { return QStringLiteral(VELMOR_SOURCE_DIR); }

QString binaryDir() { return QStringLiteral(VELMOR_BINARY_DIR); }

} // namespace velmor::test
