#include "scripted_sftp_server.h"

#include <cstring>
#include <libssh/libssh.h>
#include <libssh/server.h>
#ifndef WITH_SERVER
#define WITH_SERVER // declares the server side of the SFTP API
#endif
#include <libssh/sftp.h>
#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace velmor::test {

struct ScriptedSftpServer::Connection {
    std::thread thread;
    LoopbackSocket::Handle handle = 0;
    bool open = false; // the socket is still libssh's (guarded by the server's lock)
};

namespace {

bool passwordIs(ssh_message message, const char* expected) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const char* password = ssh_message_auth_password(message);
#pragma GCC diagnostic pop
    return password && std::strcmp(password, expected) == 0;
}

void shutdownHandle(LoopbackSocket::Handle handle) {
#ifdef _WIN32
    ::shutdown(SOCKET(handle), SD_BOTH);
#else
    ::shutdown(int(handle), SHUT_RDWR);
#endif
}

// A path as the tree takes it: without a trailing "/" (the root stays "/").
QByteArray trimmed(QByteArray path) {
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    return path;
}

// "." and ".." taken out, for REALPATH; the home folder is /home/tester.
QByteArray canonical(const QByteArray& path) {
    QByteArray full = path.startsWith('/') ? path : QByteArray("/home/tester/") + path;
    QList<QByteArray> parts;
    for (const QByteArray& part : full.split('/')) {
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.isEmpty())
                parts.removeLast();
        } else {
            parts.append(part);
        }
    }
    return "/" + parts.join('/');
}

sftp_attributes_struct attributesOf(const ScriptedNode& node) {
    sftp_attributes_struct a{};
    a.flags = SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_PERMISSIONS | SSH_FILEXFER_ATTR_ACMODTIME |
              SSH_FILEXFER_ATTR_UIDGID;
    a.size = quint64(node.size >= 0 ? node.size : node.content.size());
    a.permissions = (node.folder ? 040000u : 0100000u) | (node.mode & 07777);
    a.atime = uint32_t(node.mtime);
    a.mtime = uint32_t(node.mtime);
    a.uid = 1000;
    a.gid = 1000;
    return a;
}

struct Handle {
    QByteArray path;
    bool folder = false;
    QList<ScriptedEntry> entries; // a folder's, once listed
    qsizetype next = -1;          // the next entry to send; -1 before the first READDIR
};

} // namespace

ScriptedSftpServer::ScriptedSftpServer(ScriptedTree tree) : _tree(std::move(tree)) {}

ScriptedSftpServer::~ScriptedSftpServer() {
    _stop.store(true);
    _listener.shutdown();
    if (_thread.joinable())
        _thread.join();
    {
        std::lock_guard lock(_lock);
        for (const auto& c : _connections)
            if (c->open)
                shutdownHandle(c->handle);
    }
    for (const auto& c : _connections)
        if (c->thread.joinable())
            c->thread.join();
    if (_hostKey)
        ssh_key_free(static_cast<ssh_key>(_hostKey));
}

bool ScriptedSftpServer::start() {
    ssh_key key = nullptr;
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK)
        return false;
    _hostKey = key;
    _listener = LoopbackSocket::listen(8);
    _port = _listener.port();
    if (!_listener.valid() || _port == 0)
        return false;
    _thread = std::thread([this] { serve(); });
    return true;
}

QList<QByteArray> ScriptedSftpServer::written() const {
    std::lock_guard lock(_lock);
    return _written;
}

QList<std::pair<QByteArray, QByteArray>> ScriptedSftpServer::renamed() const {
    std::lock_guard lock(_lock);
    return _renamed;
}

void ScriptedSftpServer::serve() {
    while (!_stop.load()) {
        if (!_listener.waitReadable(100))
            continue;
        LoopbackSocket socket = _listener.accept();
        if (!socket.valid())
            continue;
        std::lock_guard lock(_lock);
        auto connection = std::make_unique<Connection>();
        connection->handle = socket.release();
        connection->open = true;
        Connection* c = connection.get();
        c->thread = std::thread([this, c] { serveOne(*c); });
        _connections.push_back(std::move(connection));
    }
}

void ScriptedSftpServer::serveOne(Connection& connection) {
    ssh_bind bind = ssh_bind_new();
    ssh_session session = ssh_new();
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, ssh_key_dup(static_cast<ssh_key>(_hostKey)));
    if (ssh_bind_accept_fd(bind, session, static_cast<socket_t>(connection.handle)) == SSH_OK &&
        ssh_handle_key_exchange(session) == SSH_OK) {
        ssh_set_auth_methods(session, SSH_AUTH_METHOD_PASSWORD);
        ssh_channel channel = nullptr;
        bool sftp = false;
        while (!sftp && !_stop.load()) {
            ssh_message message = ssh_message_get(session);
            if (!message)
                break;
            const int type = ssh_message_type(message);
            const int subtype = ssh_message_subtype(message);
            if (type == SSH_REQUEST_AUTH) {
                if (subtype == SSH_AUTH_METHOD_PASSWORD && passwordIs(message, "secret")) {
                    ssh_message_auth_reply_success(message, 0);
                } else {
                    ssh_message_auth_set_methods(message, SSH_AUTH_METHOD_PASSWORD);
                    ssh_message_reply_default(message);
                }
            } else if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_SESSION && !channel) {
                channel = ssh_message_channel_request_open_reply_accept(message);
            } else if (type == SSH_REQUEST_CHANNEL && subtype == SSH_CHANNEL_REQUEST_SUBSYSTEM &&
                       ssh_message_channel_request_subsystem(message) &&
                       std::strcmp(ssh_message_channel_request_subsystem(message), "sftp") == 0) {
                ssh_message_channel_request_reply_success(message);
                sftp = true;
            } else {
                ssh_message_reply_default(message);
            }
            ssh_message_free(message);
        }
        if (sftp && channel)
            serveSftp(session, channel);
    }
    {
        std::lock_guard lock(_lock);
        connection.open = false;
    }
    ssh_silent_disconnect(session);
    ssh_free(session);
    ssh_bind_free(bind);
}

std::optional<ScriptedNode> ScriptedSftpServer::nodeAt(const QByteArray& path) const {
    {
        std::lock_guard lock(_lock);
        const auto it = _files.find(path);
        if (it != _files.end()) {
            ScriptedNode node;
            node.content = it->second;
            return node;
        }
    }
    return _tree.at ? _tree.at(path) : std::nullopt;
}

void ScriptedSftpServer::serveSftp(void* rawSession, void* rawChannel) {
    sftp_session sftp =
        sftp_server_new(static_cast<ssh_session>(rawSession), static_cast<ssh_channel>(rawChannel));
    if (!sftp || sftp_server_init(sftp) != 0) {
        if (sftp)
            sftp_server_free(sftp);
        return;
    }
    std::vector<std::unique_ptr<Handle>> handles;
    const auto reply = [](sftp_client_message m, uint32_t status) {
        sftp_reply_status(m, status, nullptr);
    };
    while (!_stop.load()) {
        sftp_client_message m = sftp_get_client_message(sftp);
        if (!m)
            break;
        const QByteArray name =
            sftp_client_message_get_filename(m) ? sftp_client_message_get_filename(m) : "";
        const QByteArray path = trimmed(name);
        Handle* handle = m->handle ? static_cast<Handle*>(sftp_handle(sftp, m->handle)) : nullptr;
        switch (sftp_client_message_get_type(m)) {
        case SSH_FXP_REALPATH: {
            ScriptedNode folder;
            folder.folder = true;
            sftp_attributes_struct a = attributesOf(folder);
            sftp_reply_name(m, canonical(name).constData(), &a);
            break;
        }
        case SSH_FXP_STAT:
        case SSH_FXP_LSTAT: {
            const std::optional<ScriptedNode> node = nodeAt(path);
            if (!node) {
                reply(m, SSH_FX_NO_SUCH_FILE);
                break;
            }
            sftp_attributes_struct a = attributesOf(*node);
            sftp_reply_attr(m, &a);
            break;
        }
        case SSH_FXP_FSTAT: {
            const std::optional<ScriptedNode> node = handle ? nodeAt(handle->path) : std::nullopt;
            if (!node) {
                reply(m, SSH_FX_FAILURE);
                break;
            }
            sftp_attributes_struct a = attributesOf(*node);
            sftp_reply_attr(m, &a);
            break;
        }
        case SSH_FXP_OPENDIR:
        case SSH_FXP_OPEN: {
            const bool folder = sftp_client_message_get_type(m) == SSH_FXP_OPENDIR;
            const uint32_t flags = sftp_client_message_get_flags(m);
            std::optional<ScriptedNode> node = nodeAt(path);
            if (!folder && (flags & SSH_FXF_CREAT)) {
                if (node && (flags & SSH_FXF_EXCL)) {
                    reply(m, SSH_FX_FILE_ALREADY_EXISTS);
                    break;
                }
                std::lock_guard lock(_lock);
                if (!node || (flags & SSH_FXF_TRUNC))
                    _files[path] = QByteArray();
                node = ScriptedNode{};
            }
            if (!node || node->folder != folder) {
                reply(m, node ? SSH_FX_FAILURE : SSH_FX_NO_SUCH_FILE);
                break;
            }
            auto h = std::make_unique<Handle>();
            h->path = path;
            h->folder = folder;
            ssh_string id = sftp_handle_alloc(sftp, h.get());
            if (!id) {
                reply(m, SSH_FX_FAILURE);
                break;
            }
            sftp_reply_handle(m, id);
            ssh_string_free(id);
            handles.push_back(std::move(h));
            break;
        }
        case SSH_FXP_READDIR: {
            if (!handle || !handle->folder) {
                reply(m, SSH_FX_FAILURE);
                break;
            }
            if (handle->next < 0) {
                handle->entries = _tree.list ? _tree.list(handle->path) : QList<ScriptedEntry>();
                handle->next = 0;
            }
            if (handle->next >= handle->entries.size()) {
                reply(m, SSH_FX_EOF);
                break;
            }
            for (int n = 0; n < 100 && handle->next < handle->entries.size(); ++n, ++handle->next) {
                const ScriptedEntry& e = handle->entries.at(handle->next);
                sftp_attributes_struct a = attributesOf(e.node);
                sftp_reply_names_add(m, e.name.constData(), e.name.constData(), &a);
            }
            sftp_reply_names(m);
            break;
        }
        case SSH_FXP_READ: {
            const std::optional<ScriptedNode> node = handle ? nodeAt(handle->path) : std::nullopt;
            if (!node) {
                reply(m, SSH_FX_FAILURE);
                break;
            }
            // The content ends where it ends, whatever size the file states.
            const qint64 at = qint64(m->offset);
            if (at >= node->content.size()) {
                reply(m, SSH_FX_EOF);
                break;
            }
            const qint64 n = std::min<qint64>(m->len, node->content.size() - at);
            sftp_reply_data(m, node->content.constData() + at, int(n));
            break;
        }
        case SSH_FXP_WRITE: {
            if (!handle) {
                reply(m, SSH_FX_FAILURE);
                break;
            }
            if (_tree.onWrite)
                _tree.onWrite(handle->path, m->offset);
            std::lock_guard lock(_lock);
            QByteArray& file = _files[handle->path];
            const qsizetype at = qsizetype(m->offset);
            const qsizetype n = qsizetype(ssh_string_len(m->data));
            if (file.size() < at + n)
                file.resize(at + n);
            std::memcpy(file.data() + at, ssh_string_data(m->data), size_t(n));
            if (!_written.contains(handle->path))
                _written.append(handle->path);
            reply(m, SSH_FX_OK);
            break;
        }
        case SSH_FXP_CLOSE:
            if (handle) {
                sftp_handle_remove(sftp, handle);
                std::erase_if(handles,
                              [handle](const std::unique_ptr<Handle>& h) { return h.get() == handle; });
            }
            reply(m, SSH_FX_OK);
            break;
        case SSH_FXP_EXTENDED:
            if (!sftp_client_message_get_submessage(m) ||
                std::strcmp(sftp_client_message_get_submessage(m), "posix-rename@openssh.com") != 0) {
                reply(m, SSH_FX_OP_UNSUPPORTED);
                break;
            }
            [[fallthrough]];
        case SSH_FXP_RENAME: {
            const QByteArray to = trimmed(sftp_client_message_get_data(m));
            std::lock_guard lock(_lock);
            _renamed.append({path, to});
            const auto it = _files.find(path);
            if (it != _files.end()) {
                _files[to] = it->second;
                _files.erase(path);
            }
            reply(m, SSH_FX_OK);
            break;
        }
        case SSH_FXP_REMOVE: {
            std::lock_guard lock(_lock);
            _files.erase(path);
            reply(m, SSH_FX_OK);
            break;
        }
        case SSH_FXP_SETSTAT:
        case SSH_FXP_FSETSTAT:
        case SSH_FXP_MKDIR:
        case SSH_FXP_RMDIR:
            reply(m, SSH_FX_OK);
            break;
        default:
            reply(m, SSH_FX_OP_UNSUPPORTED);
        }
        sftp_client_message_free(m);
    }
    sftp_server_free(sftp);
}

} // namespace velmor::test
