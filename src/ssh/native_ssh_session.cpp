#include "ssh/native_ssh_session.h"

#include "ssh/known_hosts.h"
#include "ssh/ssh_connection.h"
#include "ssh/ssh_factory.h"

#include <QCoreApplication>
#include <QPointer>

namespace velmor {

namespace detail {

// Carries the worker's reports to the session's thread. Each report is queued with the
// session as context, so reports still queued when the session dies are dropped.
class NativeSshRelay final : public SshConnectionSink {
public:
    explicit NativeSshRelay(NativeSshSession* session) : _session(session) {}

    void connectionConnected() override {
        post([s = _session] { s->_onConnected(); });
    }
    void connectionFailed(const ConnectFailure& failure) override {
        const QString message = NativeSshSession::failureMessage(failure);
        post([s = _session, message] { s->_onFailed(message); });
    }
    void connectionOutput(const QByteArray& chunk) override {
        post([s = _session, chunk] { s->_onOutput(chunk); });
    }
    void connectionError(const QString& rawError) override {
        post([s = _session, rawError] { s->_onError(rawError); });
    }
    void connectionClosed() override {
        post([s = _session] { s->_onClosed(); });
    }
    void connectionFinished() override {
        post([s = _session] { s->_onFinished(); });
    }
    void connectionForward(int index, const SshForwardStatus& status) override {
        post([s = _session, index, status] { emit s->forwardStatus(index, status); });
    }

private:
    template <typename F>
    void post(F&& f) {
        QMetaObject::invokeMethod(_session, std::forward<F>(f), Qt::QueuedConnection);
    }
    NativeSshSession* _session;
};

} // namespace detail

void NativeSshSession::Latch::release() {
    if (open)
        return;
    open = true;
    const auto resuming = std::move(waiters);
    waiters.clear();
    for (std::coroutine_handle<> h : resuming)
        h.resume();
}

NativeSshSession::NativeSshSession(QObject* parent) : NativeSshSession(Options(), parent) {}

NativeSshSession::NativeSshSession(Options options, QObject* parent)
    : SshSession(parent), _options(std::move(options)),
      _relay(std::make_unique<detail::NativeSshRelay>(this)) {
    if (!_options.knownHosts)
        _options.knownHosts = std::make_shared<KnownHosts>(KnownHosts::defaultPath());
}

NativeSshSession::~NativeSshSession() {
    if (_client)
        _client->requestClose();
    _joinWorker();
    // Coroutines still waiting on this session resume later, never inside the
    // destructor; they must not touch the session again.
    for (const auto& latch : {_settled, _finished}) {
        if (!latch->open && QCoreApplication::instance())
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [latch] { latch->release(); }, Qt::QueuedConnection);
    }
}

void NativeSshSession::_joinWorker() {
    if (_worker.joinable())
        _worker.join();
}

QCoro::Task<void> NativeSshSession::connect(SshBackendConfig config) {
    if (_started)
        co_return;
    _started = true;
    detail::SshConnectionSettings settings;
    settings.config = std::move(config);
    settings.knownHosts = _options.knownHosts;
    settings.maxUnacknowledged = _options.maxUnacknowledged;
    settings.keepAliveInterval = _options.keepAliveInterval;
    _client = std::make_unique<detail::SshConnection>(std::move(settings), _relay.get());
    _worker = std::thread([client = _client.get()] { client->run(); });
    // Hold the latches, not the session: the session may be gone when these resume.
    const auto settled = _settled;
    const auto finished = _finished;
    co_await LatchAwaiter{settled.get()};
    // A failed attempt completes once its connection is closed as well; a connected
    // one holds `finished` closed until the shell ends.
    if (settled->failed)
        co_await LatchAwaiter{finished.get()};
}

QCoro::Task<void> NativeSshSession::close() {
    _shell = false;
    if (!_started) {
        // Closed before any attempt: nothing to end, and no attempt will start.
        _started = true;
        _settled->release();
        _finished->release();
        co_return;
    }
    if (_client)
        _client->requestClose();
    const auto finished = _finished;
    co_await LatchAwaiter{finished.get()};
}

void NativeSshSession::write(const QByteArray& bytes) {
    if (_shell && _client)
        _client->write(bytes);
}

void NativeSshSession::resize(int columns, int rows) {
    if (_shell && _client && columns >= 0 && rows >= 0)
        _client->resize(columns, rows);
}

void NativeSshSession::startForward(int index) {
    if (_client && index >= 0)
        _client->startForward(index);
}

void NativeSshSession::acknowledge(qint64 bytes) {
    if (_client && bytes > 0)
        _client->acknowledge(bytes);
}

void NativeSshSession::_onConnected() {
    _shell = true;
    const auto settled = _settled;
    emit events(QStringLiteral("connected"));
    settled->release(); // last: the awaiting code may delete the session
}

void NativeSshSession::_onFailed(const QString& message) {
    const auto settled = _settled;
    settled->failed = true;
    emit events(QStringLiteral("error:") + message);
    // Wakes connect(), which goes on waiting for the connection to be closed.
    settled->release();
}

void NativeSshSession::_onOutput(const QByteArray& chunk) {
    QPointer<NativeSshSession> self(this);
    emit output(chunk);
    if (self && !_manualAcknowledge)
        acknowledge(chunk.size());
}

void NativeSshSession::_onError(const QString& rawError) {
    emit events(QStringLiteral("error:") + _friendly(rawError));
}

void NativeSshSession::_onClosed() {
    _shell = false;
    emit events(QStringLiteral("closed"));
}

void NativeSshSession::_onFinished() {
    _joinWorker();
    _client.reset();
    _shell = false;
    const auto settled = _settled;
    const auto finished = _finished;
    settled->release();
    finished->release();
}

QString NativeSshSession::_friendly(const QString& error) {
    static const QString authentication =
        QStringLiteral("Authentication failed. Check your username, password or key.");
    struct Rule {
        const char* contains;
        const QString* message;
    };
    static const QString refused = QStringLiteral("Connection refused by the host.");
    static const QString timedOut = QStringLiteral("Connection timed out.");
    static const QString hostKey = QStringLiteral("Host key verification failed.");
    static const Rule rules[] = {
        {"Authentication failed", &authentication},
        {"authentication", &authentication},
        {"Connection refused", &refused},
        {"timed out", &timedOut},
        {"timeout", &timedOut},
        {"Host key", &hostKey},
    };
    for (const Rule& rule : rules)
        if (error.contains(QLatin1String(rule.contains), Qt::CaseSensitive))
            return *rule.message;
    return error;
}

QString NativeSshSession::failureMessage(const QString& text, const QString& host, const QString& cause) {
    QString message = _friendly(text).replace(detail::kHostMark, host);
    if (!cause.isEmpty())
        message += QLatin1Char(' ') + cause;
    return message;
}

QString NativeSshSession::failureMessage(const detail::ConnectFailure& failure) {
    const QString message = failureMessage(failure.text, failure.host, failure.cause);
    if (failure.hop.isEmpty())
        return message;
    return QStringLiteral("Jump host \u201c%1\u201d: %2").arg(failure.hop, message);
}

std::unique_ptr<SshSession> createSshSession(std::shared_ptr<KnownHosts> knownHosts) {
    NativeSshSession::Options options;
    options.knownHosts = std::move(knownHosts);
    return std::make_unique<NativeSshSession>(std::move(options));
}

} // namespace velmor
