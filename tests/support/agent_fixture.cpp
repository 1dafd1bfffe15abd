#include "support/agent_fixture.h"

#include "support/peer_broker_link.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace velmor::test {

namespace {

constexpr quint32 kMaxFrame = 256 * 1024;

#ifdef _WIN32
using Socket = SOCKET;
const Socket kNoSocket = INVALID_SOCKET;
void closeSocket(Socket s) {
    ::closesocket(s);
}
#else
using Socket = int;
const Socket kNoSocket = -1;
void closeSocket(Socket s) {
    ::close(s);
}
#endif

bool receiveAll(Socket s, char* p, size_t n) {
    while (n > 0) {
        const auto got = ::recv(s, p, int(n), 0);
        if (got <= 0)
            return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

bool sendAll(Socket s, const char* p, size_t n) {
    while (n > 0) {
        const auto sent = ::send(s, p, int(n), 0);
        if (sent <= 0)
            return false;
        p += sent;
        n -= size_t(sent);
    }
    return true;
}

quint32 frameLength(const char* head) {
    const auto* b = reinterpret_cast<const unsigned char*>(head);
    return (quint32(b[0]) << 24) | (quint32(b[1]) << 16) | (quint32(b[2]) << 8) | quint32(b[3]);
}

// One agent protocol frame from `s` (its length included); empty at the end.
std::string receiveFrame(Socket s) {
    std::string frame(4, '\0');
    if (!receiveAll(s, frame.data(), 4))
        return {};
    const quint32 length = frameLength(frame.data());
    if (length > kMaxFrame)
        return {};
    frame.resize(4 + size_t(length));
    return receiveAll(s, frame.data() + 4, length) ? frame : std::string();
}

// The agent's answer to `frame` over `s`; empty when the connection broke.
std::string ask(Socket s, const std::string& frame) {
    return sendAll(s, frame.data(), frame.size()) ? receiveFrame(s) : std::string();
}

#ifdef _WIN32
Socket connectLoopback(quint16 port) {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
    const Socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == kNoSocket)
        return kNoSocket;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        closeSocket(s);
        return kNoSocket;
    }
    return s;
}
#endif

bool waitUntil(const std::function<bool()>& done, int ms) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

} // namespace

// ssh-agent run here.
struct AgentFixture::Local {
    QTemporaryDir dir;
    QString socket;
    QProcess process;
#ifndef _WIN32
    Socket listener = kNoSocket;
    std::thread acceptor;
    std::mutex lock;
    std::vector<Socket> clients;
    std::vector<std::thread> relays;
#endif

    ~Local() {
#ifndef _WIN32
        if (listener != kNoSocket) {
            ::shutdown(listener, SHUT_RDWR);
            acceptor.join();
            closeSocket(listener);
            {
                std::lock_guard guard(lock);
                for (Socket c : clients)
                    ::shutdown(c, SHUT_RDWR);
            }
            for (std::thread& t : relays)
                t.join();
            for (Socket c : clients)
                closeSocket(c);
        }
#endif
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            process.waitForFinished(5000);
        }
    }

#ifndef _WIN32
    Socket connectAgent() const {
        sockaddr_un address{};
        const QByteArray path = QFile::encodeName(socket);
        if (size_t(path.size()) >= sizeof address.sun_path)
            return kNoSocket;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()) + 1);
        const Socket s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s != kNoSocket && ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            closeSocket(s);
            return kNoSocket;
        }
        return s;
    }

    // Each TCP connection gets its own connection to the agent, frame by frame.
    void relay(Socket client) {
        const Socket agent = connectAgent();
        if (agent != kNoSocket) {
            for (std::string frame; !(frame = receiveFrame(client)).empty();) {
                const std::string answer = ask(agent, frame);
                if (answer.empty() || !sendAll(client, answer.data(), answer.size()))
                    break;
            }
            closeSocket(agent);
        }
        ::shutdown(client, SHUT_RDWR);
    }
#endif
};

// On Windows with a broker: the broker's agent, behind a pipe (and a Pageant window).
struct AgentFixture::Remote {
    std::unique_ptr<PeerBrokerLink> link;
    quint16 port = 0;
#ifdef _WIN32
    std::wstring pipe;
    std::atomic<bool> stopping{false};
    std::thread pipeServer;
    HWND pageant = nullptr;
    std::thread pageantThread;

    ~Remote() {
        stopping = true;
        if (pipeServer.joinable()) {
            // A connection of our own ends the wait for the next client.
            HANDLE h = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (h != INVALID_HANDLE_VALUE)
                CloseHandle(h);
            pipeServer.join();
        }
        if (pageantThread.joinable()) {
            PostMessageW(pageant, WM_CLOSE, 0, 0);
            pageantThread.join();
        }
    }

    static bool readPipe(HANDLE h, char* p, size_t n) {
        while (n > 0) {
            DWORD done = 0;
            if (!ReadFile(h, p, DWORD(n), &done, nullptr) || done == 0)
                return false;
            p += done;
            n -= done;
        }
        return true;
    }
    static bool writePipe(HANDLE h, const char* p, size_t n) {
        while (n > 0) {
            DWORD done = 0;
            if (!WriteFile(h, p, DWORD(n), &done, nullptr) || done == 0)
                return false;
            p += done;
            n -= done;
        }
        return true;
    }

    // One pipe client, frame by frame, over its own connection to the relay. It ends
    // with the client or the broker's side; nothing of the fixture is used.
    static void servePipeClient(HANDLE h, quint16 port) {
        const Socket s = connectLoopback(port);
        while (s != kNoSocket) {
            std::string frame(4, '\0');
            if (!readPipe(h, frame.data(), 4))
                break;
            const quint32 length = frameLength(frame.data());
            if (length > kMaxFrame)
                break;
            frame.resize(4 + size_t(length));
            if (!readPipe(h, frame.data() + 4, length))
                break;
            const std::string answer = ask(s, frame);
            if (answer.empty() || !writePipe(h, answer.data(), answer.size()))
                break;
        }
        if (s != kNoSocket)
            closeSocket(s);
        DisconnectNamedPipe(h);
        CloseHandle(h);
    }

    void servePipe() {
        while (!stopping) {
            HANDLE h = CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                        PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE)
                return;
            const bool connected = ConnectNamedPipe(h, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
            if (!connected || stopping) {
                CloseHandle(h);
                continue;
            }
            std::thread(servePipeClient, h, port).detach();
        }
    }

    // Pageant's protocol: WM_COPYDATA names a file mapping holding the request; the
    // answer goes into the same mapping, and a non-zero result says it is there.
    static LRESULT CALLBACK pageantProc(HWND window, UINT message, WPARAM w, LPARAM l) {
        auto* self = reinterpret_cast<Remote*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (message == WM_COPYDATA && self) {
            const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(l);
            if (data->dwData != 0x804e50ba || data->cbData == 0 ||
                static_cast<const char*>(data->lpData)[data->cbData - 1] != '\0')
                return 0;
            HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, static_cast<const char*>(data->lpData));
            if (!mapping)
                return 0;
            LRESULT result = 0;
            if (auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 8192))) {
                const quint32 length = frameLength(view);
                if (length <= 8192 - 4) {
                    const std::string answer = self->askPageant(std::string(view, 4 + size_t(length)));
                    if (!answer.empty() && answer.size() <= 8192) {
                        memcpy(view, answer.data(), answer.size());
                        result = 1;
                    }
                }
                UnmapViewOfFile(view);
            }
            CloseHandle(mapping);
            return result;
        }
        if (message == WM_DESTROY) {
            PostQuitMessage(0);
            return 0;
        }
        return DefWindowProcW(window, message, w, l);
    }

    Socket pageantSocket = kNoSocket;
    std::string askPageant(const std::string& frame) {
        if (pageantSocket == kNoSocket)
            pageantSocket = connectLoopback(port);
        return pageantSocket == kNoSocket ? std::string() : ask(pageantSocket, frame);
    }

    void runPageant(std::atomic<int>* made) {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = pageantProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"Pageant";
        RegisterClassW(&windowClass);
        // A hidden top-level window: clients find it by class and title.
        pageant = CreateWindowW(L"Pageant", L"Pageant", 0, 0, 0, 0, 0, nullptr, nullptr, windowClass.hInstance, nullptr);
        if (pageant)
            SetWindowLongPtrW(pageant, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        made->store(pageant ? 1 : -1);
        if (!pageant)
            return;
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0)
            DispatchMessageW(&message);
        if (pageantSocket != kNoSocket)
            closeSocket(pageantSocket);
        UnregisterClassW(L"Pageant", windowClass.hInstance);
    }
#endif
};

AgentFixture::AgentFixture() = default;
AgentFixture::~AgentFixture() = default;

bool AgentFixture::start() {
    const QString broker = PeerBrokerLink::configuredAddress();
    if (!broker.isEmpty()) {
        _remote = std::make_unique<Remote>();
        _remote->link = std::make_unique<PeerBrokerLink>(broker, "agent");
        const nlohmann::json answer = _remote->link->request("start");
        if (!answer.value("ok", false)) {
            _reason = brokerText(answer, "reason");
            return false;
        }
        _remote->port = quint16(answer.value("port", 0));
#ifdef _WIN32
        _remote->pipe = QStringLiteral("\\\\.\\pipe\\velmor-test-agent-%1-%2")
                            .arg(GetCurrentProcessId())
                            .arg(reinterpret_cast<quintptr>(this))
                            .toStdWString();
        _address = QString::fromStdWString(_remote->pipe);
        _remote->pipeServer = std::thread([remote = _remote.get()] { remote->servePipe(); });
        return waitUntil([&] { return WaitNamedPipeW(_remote->pipe.c_str(), 0) || GetLastError() == ERROR_SEM_TIMEOUT; },
                         20000);
#else
        _address = brokerText(answer, "socket");
        return true;
#endif
    }
    _local = std::make_unique<Local>();
    const QString agent = QStandardPaths::findExecutable(QStringLiteral("ssh-agent"));
    if (agent.isEmpty()) {
        _reason = QStringLiteral("ssh-agent is not installed");
        return false;
    }
    _local->socket = _local->dir.filePath(QStringLiteral("agent.sock"));
    _local->process.setProgram(agent);
    _local->process.setArguments({QStringLiteral("-D"), QStringLiteral("-a"), _local->socket});
    _local->process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _local->process.start();
    if (!_local->process.waitForStarted(10000) ||
        !waitUntil([&] { return QFileInfo::exists(_local->socket); }, 20000)) {
        _reason = QStringLiteral("ssh-agent did not start");
        return false;
    }
    _address = _local->socket;
    return true;
}

QString AgentFixture::addNewKey(const QString& name) {
    if (_remote)
        return brokerText(_remote->link->request("addNewKey", {{"name", name.toStdString()}}), "line");
    if (!_local)
        return {};
    const QString path = _local->dir.filePath(name);
    QProcess keygen;
    keygen.start(QStandardPaths::findExecutable(QStringLiteral("ssh-keygen")),
                 {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"), QStringLiteral("-N"), QString(),
                  QStringLiteral("-f"), path});
    keygen.waitForFinished(60000);
    QProcess add;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SSH_AUTH_SOCK"), _local->socket);
    add.setProcessEnvironment(env);
    add.start(QStandardPaths::findExecutable(QStringLiteral("ssh-add")), {path});
    add.waitForFinished(60000);
    if (add.exitStatus() != QProcess::NormalExit || add.exitCode() != 0)
        return {};
    QFile pub(path + QStringLiteral(".pub"));
    return pub.open(QIODevice::ReadOnly) ? QString::fromUtf8(pub.readAll()).trimmed() : QString();
}

#ifdef _WIN32
bool AgentFixture::startPageant() {
    if (!_remote || _remote->pageantThread.joinable())
        return false;
    std::atomic<int> made{0};
    _remote->pageantThread = std::thread([remote = _remote.get(), &made] { remote->runPageant(&made); });
    waitUntil([&] { return made.load() != 0; }, 20000);
    return made.load() == 1;
}
#else
quint16 AgentFixture::serveTcp() {
    if (!_local)
        return 0;
    if (_local->listener != kNoSocket)
        return 0;
    const Socket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (s == kNoSocket || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s, 16) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (s != kNoSocket)
            closeSocket(s);
        return 0;
    }
    _local->listener = s;
    _local->acceptor = std::thread([local = _local.get()] {
        for (;;) {
            const Socket client = ::accept(local->listener, nullptr, nullptr);
            if (client == kNoSocket)
                return;
            std::lock_guard guard(local->lock);
            local->clients.push_back(client);
            local->relays.emplace_back([local, client] { local->relay(client); });
        }
    });
    return ntohs(address.sin_port);
}
#endif

} // namespace velmor::test
