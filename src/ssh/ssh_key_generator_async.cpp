// The coroutine wrapper lives apart from the generator so that the key code builds
// without coroutine support (the fuzzing build).
#include "ssh/ssh_key_generator.h"

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

namespace velmor {

QCoro::Task<GeneratedSshKey> generateEd25519KeyAsync(QString comment) {
    co_return co_await QtConcurrent::run([comment] { return generateEd25519Key(comment); });
}

} // namespace velmor
