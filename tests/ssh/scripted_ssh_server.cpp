#include "scripted_ssh_server.h"

#include <cstring>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <utility>

namespace velmor::test {

namespace {

// The message API is the simplest way to script a server; libssh marks its password
// getter deprecated in favour of callbacks.
bool passwordIs(ssh_message message, const char* expected) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const char* password = ssh_message_auth_password(message);
#pragma GCC diagnostic pop
    return password && std::strcmp(password, expected) == 0;
}

} // namespace

ScriptedSshServer::ScriptedSshServer(Mode mode) : _mode(mode) {}

ScriptedSshServer::~ScriptedSshServer() {
    _stop.store(true);
    _listener.shutdown();
    if (_thread.joinable())
        _thread.join();
    if (_hostKey)
        ssh_key_free(static_cast<ssh_key>(_hostKey));
}

bool ScriptedSshServer::start() {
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

void ScriptedSshServer::serve() {
    while (!_stop.load()) {
        if (!_listener.waitReadable(100))
            continue;
        LoopbackSocket connection = _listener.accept();
        if (connection.valid())
            serveOne(std::move(connection));
    }
}

void ScriptedSshServer::serveOne(LoopbackSocket connection) {
    if (_mode == Mode::DropDuringKeyExchange) {
        // Our identification, then the client's first packets, then nothing.
        const char banner[] = "SSH-2.0-Scripted_1.0\r\n";
        connection.send(banner, sizeof banner - 1);
        char buffer[4096];
        if (connection.waitReadable(5000))
            connection.receive(buffer, sizeof buffer);
        return;
    }

    ssh_bind bind = ssh_bind_new();
    ssh_session session = ssh_new();
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, ssh_key_dup(static_cast<ssh_key>(_hostKey)));
    if (ssh_bind_accept_fd(bind, session, static_cast<socket_t>(connection.release())) != SSH_OK || ssh_handle_key_exchange(session) != SSH_OK) {
        ssh_disconnect(session);
        ssh_free(session);
        ssh_bind_free(bind);
        return;
    }
    ssh_set_auth_methods(session, SSH_AUTH_METHOD_PASSWORD);
    bool done = false;
    while (!done && !_stop.load()) {
        ssh_message message = ssh_message_get(session);
        if (!message)
            break;
        const int type = ssh_message_type(message);
        const int subtype = ssh_message_subtype(message);
        if (type == SSH_REQUEST_AUTH) {
            if (_mode == Mode::DropDuringAuthentication) {
                done = true;
            } else if (subtype == SSH_AUTH_METHOD_PASSWORD && passwordIs(message, "secret")) {
                ssh_message_auth_reply_success(message, 0);
            } else {
                ssh_message_auth_set_methods(message, SSH_AUTH_METHOD_PASSWORD);
                ssh_message_reply_default(message);
            }
        } else if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_SESSION) {
            ssh_message_channel_request_open_reply_accept(message);
        } else if (type == SSH_REQUEST_CHANNEL && subtype == SSH_CHANNEL_REQUEST_PTY &&
                   _mode != Mode::RefusePty) {
            ssh_message_channel_request_reply_success(message);
        } else if (type == SSH_REQUEST_CHANNEL && subtype == SSH_CHANNEL_REQUEST_SHELL &&
                   _mode != Mode::RefuseShell) {
            ssh_message_channel_request_reply_success(message);
        } else {
            ssh_message_reply_default(message);
        }
        ssh_message_free(message);
    }
    // Drop the TCP connection without a disconnect message.
    ssh_silent_disconnect(session);
    ssh_free(session);
    ssh_bind_free(bind);
}

} // namespace velmor::test
