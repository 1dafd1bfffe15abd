#include "ssh/sftp_worker.h"

#include "crypto/openssl_thread.h"
#include "ssh/native_ssh_session.h"

namespace velmor::detail {

SftpWorker::SftpWorker(SshConnectionSettings settings, long timeoutSeconds)
    : _settings(std::move(settings)), _timeoutSeconds(timeoutSeconds), _thread([this] { loop(); }) {}

SftpWorker::~SftpWorker() {
    {
        std::lock_guard guard(_lock);
        _stopping = true;
    }
    abort();
    _wake.notify_all();
    if (_thread.joinable())
        _thread.join();
}

void SftpWorker::post(Job job) {
    {
        std::lock_guard guard(_lock);
        _jobs.push_back(std::move(job));
    }
    _wake.notify_one();
}

void SftpWorker::abort() {
    {
        std::lock_guard guard(_lock);
        _aborted = true;
    }
    std::lock_guard guard(_connectionLock);
    if (_connection)
        _connection->abortSocket();
}

bool SftpWorker::aborted() const {
    std::lock_guard guard(_lock);
    return _aborted;
}

void SftpWorker::loop() {
    const OpenSslThreadRelease release;
    for (;;) {
        Job job;
        {
            std::unique_lock guard(_lock);
            _wake.wait(guard, [this] { return !_jobs.empty() || _stopping; });
            if (_jobs.empty())
                break;
            job = std::move(_jobs.front());
            _jobs.pop_front();
        }
        job(*this);
    }
    drop();
}

bool SftpWorker::connected() const {
    // A channel closed under a live session (the server's side ended) counts as lost.
    return _sftp && ssh_is_connected(_ssh) && ssh_channel_is_open(_sftp->channel) &&
           !ssh_channel_is_eof(_sftp->channel);
}

bool SftpWorker::ensureConnected(QString& error) {
    {
        std::lock_guard guard(_lock);
        if (_aborted) {
            error = QStringLiteral("Connection closed");
            return false;
        }
    }
    if (connected())
        return true;
    drop();
    auto connection = std::make_unique<SshConnection>(_settings, nullptr);
    SshConnection* raw = connection.get();
    {
        std::lock_guard guard(_connectionLock);
        _connection = std::move(connection);
    }
    {
        // An abort() between the check above and the hand-over must still count.
        std::lock_guard guard(_lock);
        if (_aborted)
            raw->abortSocket();
    }
    ConnectFailure failure;
    _ssh = raw->establish(failure, _timeoutSeconds);
    if (!_ssh) {
        error = NativeSshSession::failureMessage(failure);
        drop();
        return false;
    }
    _sftp = sftp_new(_ssh);
    if (!_sftp || sftp_init(_sftp) != SSH_OK) {
        error = QStringLiteral("The server does not offer SFTP: ") + QString::fromUtf8(ssh_get_error(_ssh));
        drop();
        return false;
    }
    return true;
}

void SftpWorker::drop() {
    if (_sftp) {
        sftp_free(_sftp);
        _sftp = nullptr;
    }
    std::unique_ptr<SshConnection> connection;
    {
        std::lock_guard guard(_connectionLock);
        connection = std::move(_connection);
    }
    if (connection)
        connection->release();
    _ssh = nullptr;
}

QString SftpWorker::reason() const {
    if (!_ssh || !ssh_is_connected(_ssh))
        return QStringLiteral("Connection lost");
    QString text = QString::fromUtf8(ssh_get_error(_ssh));
    static const QString serverPrefix = QStringLiteral("SFTP server: ");
    if (text.startsWith(serverPrefix))
        text = text.mid(serverPrefix.size());
    if (!text.isEmpty())
        return text;
    switch (_sftp ? sftp_get_error(_sftp) : -1) {
    case SSH_FX_NO_SUCH_FILE:
    case SSH_FX_NO_SUCH_PATH:
        return QStringLiteral("No such file");
    case SSH_FX_PERMISSION_DENIED:
        return QStringLiteral("Permission denied");
    case SSH_FX_FILE_ALREADY_EXISTS:
        return QStringLiteral("File already exists");
    case SSH_FX_OP_UNSUPPORTED:
        return QStringLiteral("Operation unsupported");
    default:
        return QStringLiteral("Failure");
    }
}

} // namespace velmor::detail
