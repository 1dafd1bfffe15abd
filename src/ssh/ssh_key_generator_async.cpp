// The coroutine wrapper lives apart from the generator so that the key code builds
// without coroutine support (the fuzzing build).
#include "ssh/ssh_key_generator.h"

#include "crypto/openssl_thread.h"
#include "ssh/ssh_private_key.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <memory>

namespace velmor {

QCoro::Task<GeneratedSshKey> generateEd25519KeyAsync(QString comment) {
    // A promise rather than QtConcurrent::run, so a failure arrives as the exception
    // that was thrown (QtConcurrent wraps it and loses its text). The future is a
    // named local: a temporary inside the co_await expression is destroyed twice by
    // GCC 12.
    auto promise = std::make_shared<QPromise<GeneratedSshKey>>();
    QFuture<GeneratedSshKey> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, comment] {
        const OpenSslThreadRelease release;
        try {
            promise->addResult(generateEd25519Key(comment));
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    GeneratedSshKey key = co_await future;
    co_return key;
}

QCoro::Task<void> checkPrivateKeyAsync(QString text, std::optional<QString> passphrase) {
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, text, passphrase] {
        const OpenSslThreadRelease release;
        try {
            sshkey::importPrivateKeys(text, passphrase);
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    co_await future;
}

} // namespace velmor
