#include "ssh/local_agent.h"

#ifdef _WIN32
#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#endif

namespace velmor::detail::agent {

#ifndef _WIN32

socket_t connect(bool nonBlocking, QString& unavailable) {
    const socket_t s = net::connectLocalStream(qEnvironmentVariable("SSH_AUTH_SOCK").toStdString());
    if (s == net::kInvalidSocket || (!nonBlocking && !net::setBlocking(s, true))) {
        if (s != net::kInvalidSocket)
            net::closeSocket(s);
        unavailable = QStringLiteral("No SSH agent is running (SSH_AUTH_SOCK names none).");
        return net::kInvalidSocket;
    }
    return s;
}

#else

namespace {

const wchar_t* const kOpenSshPipe = L"\\\\.\\pipe\\openssh-ssh-agent";
// Pageant answers WM_COPYDATA messages carrying this tag and the name of a file
// mapping that holds the request; it writes its answer into the same mapping.
constexpr ULONG_PTR kPageantTag = 0x804e50ba;
constexpr DWORD kPageantMaxFrame = 8192;
constexpr UINT kPageantTimeoutMs = 60000;

quint32 frameLength(const char* head) {
    const auto* b = reinterpret_cast<const unsigned char*>(head);
    return (quint32(b[0]) << 24) | (quint32(b[1]) << 16) | (quint32(b[2]) << 8) | quint32(b[3]);
}

bool isPipeName(const QString& name) {
    return name.startsWith(QStringLiteral("\\\\.\\pipe\\"), Qt::CaseInsensitive);
}

HANDLE openPipe(const std::wstring& name) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            return h;
        // Every instance busy: wait for one, once.
        if (GetLastError() != ERROR_PIPE_BUSY || !WaitNamedPipeW(name.c_str(), 5000))
            break;
    }
    return INVALID_HANDLE_VALUE;
}

bool pipeExists(const std::wstring& name) {
    // Asking does not take one of the pipe's instances, unlike opening it.
    return WaitNamedPipeW(name.c_str(), 0) || GetLastError() == ERROR_SEM_TIMEOUT;
}

HWND pageantWindow() {
    return FindWindowW(L"Pageant", L"Pageant");
}

// One agent, asked one frame at a time.
class Transport {
public:
    virtual ~Transport() = default;
    // The agent's answer to `frame` (both with their length), or nothing when the
    // agent is gone or broke the protocol.
    virtual std::optional<std::string> exchange(const std::string& frame) = 0;
};

class PipeTransport final : public Transport {
public:
    explicit PipeTransport(HANDLE pipe) : _pipe(pipe) {}
    ~PipeTransport() override { CloseHandle(_pipe); }

    std::optional<std::string> exchange(const std::string& frame) override {
        if (!writeAll(frame.data(), frame.size()))
            return std::nullopt;
        std::string answer(4, '\0');
        if (!readAll(answer.data(), 4))
            return std::nullopt;
        const quint32 length = frameLength(answer.data());
        if (length > kMaxFrame)
            return std::nullopt;
        answer.resize(4 + size_t(length));
        if (!readAll(answer.data() + 4, length))
            return std::nullopt;
        return answer;
    }

private:
    bool writeAll(const char* p, size_t n) {
        while (n > 0) {
            DWORD done = 0;
            if (!WriteFile(_pipe, p, DWORD(n), &done, nullptr) || done == 0)
                return false;
            p += done;
            n -= done;
        }
        return true;
    }
    bool readAll(char* p, size_t n) {
        while (n > 0) {
            DWORD done = 0;
            if (!ReadFile(_pipe, p, DWORD(n), &done, nullptr) || done == 0)
                return false;
            p += done;
            n -= done;
        }
        return true;
    }

    HANDLE _pipe;
};

class PageantTransport final : public Transport {
public:
    std::optional<std::string> exchange(const std::string& frame) override {
        if (frame.size() > kPageantMaxFrame)
            return std::nullopt;
        HWND window = pageantWindow();
        if (!window)
            return std::nullopt;
        // Named per thread: one request at a time per relay, and relays run in threads
        // of their own.
        char name[64];
        wsprintfA(name, "PageantRequest%08x", unsigned(GetCurrentThreadId()));
        SecurityAttributes security;
        HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, security.get(), PAGE_READWRITE, 0,
                                            kPageantMaxFrame, name);
        if (!mapping)
            return std::nullopt;
        std::optional<std::string> answer;
        if (auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, kPageantMaxFrame))) {
            memcpy(view, frame.data(), frame.size());
            COPYDATASTRUCT data{};
            data.dwData = kPageantTag;
            data.cbData = DWORD(strlen(name) + 1);
            data.lpData = name;
            DWORD_PTR result = 0;
            if (SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG,
                                    kPageantTimeoutMs, &result) &&
                result != 0) {
                const quint32 length = frameLength(view);
                if (length <= kPageantMaxFrame - 4)
                    answer = std::string(view, 4 + size_t(length));
            }
            UnmapViewOfFile(view);
        }
        CloseHandle(mapping);
        return answer;
    }

private:
    // The mapping belongs to the user and only the user may open it: Pageant answers
    // only requests whose mapping its own user owns, and what passes through it (the
    // keys' public halves, signatures) is nobody else's to read.
    class SecurityAttributes {
    public:
        SecurityAttributes() {
            HANDLE token = nullptr;
            if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
                return;
            DWORD size = 0;
            GetTokenInformation(token, TokenUser, nullptr, 0, &size);
            _user.resize(size);
            const bool haveUser = size > 0 && GetTokenInformation(token, TokenUser, _user.data(), size, &size);
            CloseHandle(token);
            if (!haveUser)
                return;
            PSID sid = reinterpret_cast<TOKEN_USER*>(_user.data())->User.Sid;
            _acl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
            auto* acl = reinterpret_cast<ACL*>(_acl.data());
            if (!InitializeSecurityDescriptor(&_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
                !SetSecurityDescriptorOwner(&_descriptor, sid, FALSE) ||
                !InitializeAcl(acl, DWORD(_acl.size()), ACL_REVISION) ||
                !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) ||
                !SetSecurityDescriptorDacl(&_descriptor, TRUE, acl, FALSE))
                return;
            _attributes.nLength = sizeof _attributes;
            _attributes.lpSecurityDescriptor = &_descriptor;
            _attributes.bInheritHandle = FALSE;
            _ok = true;
        }
        SECURITY_ATTRIBUTES* get() { return _ok ? &_attributes : nullptr; }

    private:
        std::vector<char> _user;
        std::vector<char> _acl;
        SECURITY_DESCRIPTOR _descriptor{};
        SECURITY_ATTRIBUTES _attributes{};
        bool _ok = false;
    };
};

bool receiveAll(socket_t s, char* p, size_t n) {
    while (n > 0) {
        const int got = ::recv(s, p, int(n), 0);
        if (got <= 0)
            return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

bool sendAll(socket_t s, const char* p, size_t n) {
    while (n > 0) {
        const int sent = ::send(s, p, int(n), 0);
        if (sent <= 0)
            return false;
        p += sent;
        n -= size_t(sent);
    }
    return true;
}

// Serves the relay's end of the pair until either side ends. Closing the socket is
// how a broken agent is reported: the caller's next read ends.
void relay(socket_t s, std::unique_ptr<Transport> transport) {
    std::string frame;
    for (;;) {
        char head[4];
        if (!receiveAll(s, head, 4))
            break;
        const quint32 length = frameLength(head);
        if (length > kMaxFrame)
            break;
        frame.assign(head, 4);
        frame.resize(4 + size_t(length));
        if (!receiveAll(s, frame.data() + 4, length))
            break;
        const std::optional<std::string> answer = transport->exchange(frame);
        if (!answer || !sendAll(s, answer->data(), answer->size()))
            break;
    }
    net::closeSocket(s);
}

} // namespace

Kind find(QString& pipeName) {
    const QString named = qEnvironmentVariable("SSH_AUTH_SOCK");
    for (const QString& candidate : {isPipeName(named) ? named : QString(), QString::fromWCharArray(kOpenSshPipe)}) {
        if (!candidate.isEmpty() && pipeExists(candidate.toStdWString())) {
            pipeName = candidate;
            return Kind::Pipe;
        }
    }
    return pageantWindow() ? Kind::Pageant : Kind::None;
}

socket_t connect(bool nonBlocking, QString& unavailable) {
    QString pipeName;
    std::unique_ptr<Transport> transport;
    switch (find(pipeName)) {
    case Kind::Pipe:
        if (HANDLE pipe = openPipe(pipeName.toStdWString()); pipe != INVALID_HANDLE_VALUE)
            transport = std::make_unique<PipeTransport>(pipe);
        break;
    case Kind::Pageant:
        transport = std::make_unique<PageantTransport>();
        break;
    case Kind::None:
        break;
    }
    if (!transport) {
        unavailable = QStringLiteral("No SSH agent is running (neither the OpenSSH agent nor Pageant).");
        return net::kInvalidSocket;
    }
    socket_t ours = net::kInvalidSocket;
    socket_t theirs = net::kInvalidSocket;
    if (!net::openStreamPair(ours, theirs) || !net::setBlocking(theirs, true) || !net::setBlocking(ours, !nonBlocking)) {
        net::closeSocket(ours);
        net::closeSocket(theirs);
        unavailable = QStringLiteral("Could not reach the SSH agent.");
        return net::kInvalidSocket;
    }
    std::thread(relay, theirs, std::move(transport)).detach();
    return ours;
}

#endif

} // namespace velmor::detail::agent
