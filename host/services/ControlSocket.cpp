#include "services/ControlSocket.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace zmedia::host {

namespace {

// Unread lines a watcher may have before it is dropped.
constexpr size_t kMaxQueued = 1024 * 1024;
constexpr size_t kMaxClients = 16;

std::string ErrorLine(const std::string& text)
{
    nlohmann::json reply;
    reply["ok"] = false;
    reply["error"] = text;
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string ControlDirectory(bool create, std::string* error)
{
    std::string directory;
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/')
        directory = std::string(runtime) + "/zmedia";
    else
        directory = "/tmp/zmedia-" + std::to_string(geteuid());
    if (create && mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot make the control folder '" + directory + "': " + strerror(errno);
        return {};
    }
    // lstat: a link planted in /tmp must not lead the socket elsewhere.
    struct stat status;
    if (lstat(directory.c_str(), &status) != 0) {
        *error = "no control folder '" + directory + "': " + strerror(errno);
        return {};
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
        char why[160];
        snprintf(why, sizeof why, " is not a folder private to this user (mode %03o, owner %u)",
                 unsigned(status.st_mode & 0777), unsigned(status.st_uid));
        *error = "the control folder '" + directory + "'" + why;
        return {};
    }
    return directory;
}

std::string ControlSocketPath(const std::string& directory, pid_t pid)
{
    return ControlSocketPath(directory, std::to_string(pid));
}

std::string ControlSocketPath(const std::string& directory, const std::string& id)
{
    return directory + "/" + id + ".sock";
}

namespace {

// The graphs of this process that serve a socket now, by number.
std::mutex gInstancesLock;
std::set<int> gInstances;

int TakeInstance()
{
    std::lock_guard<std::mutex> lock(gInstancesLock);
    int instance = 1;
    while (gInstances.count(instance) != 0)
        instance++;
    gInstances.insert(instance);
    return instance;
}

void GiveBackInstance(int instance)
{
    std::lock_guard<std::mutex> lock(gInstancesLock);
    gInstances.erase(instance);
}

}  // namespace

ControlServer::~ControlServer()
{
    Stop();
    // After the socket is gone: the next graph may take the name.
    if (fInstance != 0)
        GiveBackInstance(fInstance);
}

bool ControlServer::Start(Handler handler, std::string* error)
{
    const std::string directory = ControlDirectory(true, error);
    if (directory.empty())
        return false;
    fInstance = TakeInstance();
    fGraphId = std::to_string(getpid()) + (fInstance == 1 ? std::string() : "-" + std::to_string(fInstance));
    const std::string path = ControlSocketPath(directory, fGraphId);
    // The socket is made under a name of its own and renamed into place once
    // it is private and listening: whoever sees PID.sock can connect, and
    // never sees it with another mode.
    const std::string building = path + ".part";
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (building.size() >= sizeof address.sun_path) {
        *error = "the control socket path '" + path + "' is too long for a socket";
        return false;
    }
    memcpy(address.sun_path, building.c_str(), building.size() + 1);

    // A socket of an earlier process that had this id (it was killed) is in
    // the way; only a socket is taken away, never another kind of file.
    struct stat status;
    for (const std::string& old : {path, building}) {
        if (lstat(old.c_str(), &status) == 0 && S_ISSOCK(status.st_mode))
            unlink(old.c_str());
    }
    if (lstat(path.c_str(), &status) == 0) {
        *error = "cannot make the control socket '" + path + "': " + strerror(EADDRINUSE);
        return false;
    }

    fListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fListen < 0) {
        *error = std::string("cannot make the control socket: ") + strerror(errno);
        return false;
    }
    if (bind(fListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *error = "cannot make the control socket '" + path + "': " + strerror(errno);
        close(fListen);
        fListen = -1;
        return false;
    }
    // The folder already keeps others out; the socket's own mode says the
    // same to anyone who looks.
    chmod(building.c_str(), 0600);
    if (listen(fListen, 8) != 0 || pipe2(fWake, O_CLOEXEC | O_NONBLOCK) != 0 ||
        rename(building.c_str(), path.c_str()) != 0) {
        *error = std::string("cannot listen on the control socket: ") + strerror(errno);
        close(fListen);
        fListen = -1;
        unlink(building.c_str());
        return false;
    }
    fPath = path;
    fHandler = std::move(handler);
    fQuit.store(false);
    fThread = std::thread([this] { mLoop(); });
    return true;
}

void ControlServer::mWake()
{
    if (fWake[1] >= 0) {
        const char byte = 1;
        ssize_t ignored = write(fWake[1], &byte, 1);
        (void)ignored;
    }
}

void ControlServer::Publish(const std::string& line)
{
    if (line.empty())
        return;
    std::lock_guard<std::mutex> lock(fLock);
    bool any = false;
    for (Client& client : fClients) {
        if (!client.watching)
            continue;
        if (client.out.size() + line.size() + 1 > kMaxQueued) {
            // It does not read: stop queueing for it and let it go.
            client.out.clear();
            client.watching = false;
            client.closing = true;
        } else {
            client.out += line;
            client.out += '\n';
        }
        any = true;
    }
    if (any)
        mWake();
}

void ControlServer::mAccept()
{
    while (true) {
        const int fd = accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        // The folder's mode keeps other users out; the peer's credentials
        // make sure, whatever happened to the folder.
        ucred peer = {};
        socklen_t length = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != geteuid()) {
            close(fd);
            continue;
        }
        std::lock_guard<std::mutex> lock(fLock);
        if (fClients.size() >= kMaxClients) {
            const std::string line = ErrorLine("too many control connections") + "\n";
            ssize_t ignored = send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)ignored;
            close(fd);
            continue;
        }
        Client client;
        client.fd = fd;
        fClients.push_back(std::move(client));
    }
}

void ControlServer::mRequest(Client& client, const std::string& text)
{
    std::string line = text;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos)
        return;
    std::string reply;
    const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    if (request.is_object() && request.contains("cmd") && request["cmd"] == "watch") {
        reply = R"({"ok":true,"watching":true})";
        std::lock_guard<std::mutex> lock(fLock);
        client.out += reply + "\n";
        client.watching = true;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(fLock);
        fAnswering++;
    }
    // Without the lock: the handler may wait for the host, which may be
    // publishing meanwhile.
    reply = fHandler ? fHandler(line) : ErrorLine("not serving");
    std::lock_guard<std::mutex> lock(fLock);
    client.out += reply + "\n";
    fAnswering--;
    fDrained.notify_all();
}

void ControlServer::mRead(Client& client)
{
    char chunk[4096];
    while (true) {
        const ssize_t got = recv(client.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got == 0) {
            // The peer sent all it will; it may still read the replies.
            std::lock_guard<std::mutex> lock(fLock);
            client.closing = true;
            return;
        }
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                std::lock_guard<std::mutex> lock(fLock);
                client.closing = true;
                client.out.clear();
            }
            return;
        }
        client.in.append(chunk, size_t(got));
        mProcess(client);
        if (client.in.size() > kMaxControlRequest && client.in.find('\n') == std::string::npos) {
            if (!client.skipping) {
                std::lock_guard<std::mutex> lock(fLock);
                client.out += ErrorLine("request longer than " + std::to_string(kMaxControlRequest) +
                                        " bytes") +
                              "\n";
            }
            client.skipping = true;
            client.in.clear();
        }
        std::lock_guard<std::mutex> lock(fLock);
        if (client.out.size() >= kMaxQueued)
            return;
    }
}

void ControlServer::mProcess(Client& client)
{
    std::string::size_type newline;
    while ((newline = client.in.find('\n')) != std::string::npos) {
        {
            std::lock_guard<std::mutex> lock(fLock);
            if (client.out.size() >= kMaxQueued)
                return;
        }
        std::string line = client.in.substr(0, newline);
        client.in.erase(0, newline + 1);
        if (client.skipping) {
            client.skipping = false;
            continue;
        }
        mRequest(client, line);
    }
}

void ControlServer::mWrite(Client& client)
{
    std::lock_guard<std::mutex> lock(fLock);
    while (!client.out.empty()) {
        const ssize_t sent = send(client.fd, client.out.data(), client.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                client.out.clear();
                client.closing = true;
                client.watching = false;
            }
            return;
        }
        client.out.erase(0, size_t(sent));
    }
    fDrained.notify_all();
}

void ControlServer::mLoop()
{
    std::vector<pollfd> fds;
    std::vector<Client*> owners;
    while (!fQuit.load()) {
        fds.clear();
        owners.clear();
        fds.push_back({fListen, POLLIN, 0});
        fds.push_back({fWake[0], POLLIN, 0});
        {
            std::lock_guard<std::mutex> lock(fLock);
            for (auto it = fClients.begin(); it != fClients.end();) {
                // A closing client goes once its replies are out; a watcher
                // stays until the run ends.
                if (it->closing && it->out.empty() && !it->watching) {
                    close(it->fd);
                    it = fClients.erase(it);
                    fDrained.notify_all();
                    continue;
                }
                // A client that does not read its replies is not read
                // either: its requests wait in its own socket, not here.
                short events = it->closing || it->out.size() >= kMaxQueued ? 0 : POLLIN;
                if (!it->out.empty())
                    events |= POLLOUT;
                fds.push_back({it->fd, events, 0});
                owners.push_back(&*it);
                ++it;
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents & POLLIN) {
            char drain[64];
            while (read(fWake[0], drain, sizeof drain) > 0) {
            }
        }
        if (fds[0].revents & POLLIN)
            mAccept();
        for (size_t i = 0; i < owners.size(); i++) {
            const short revents = fds[i + 2].revents;
            Client& client = *owners[i];
            if (revents & (POLLIN | POLLHUP | POLLERR)) {
                if (revents & POLLIN)
                    mRead(client);
                else {
                    std::lock_guard<std::mutex> lock(fLock);
                    client.closing = true;
                    client.watching = false;
                    client.out.clear();
                }
            }
            if (revents & POLLOUT) {
                mWrite(client);
                mProcess(client);
            }
        }
    }
}

void ControlServer::Stop(const std::string& lastLine)
{
    if (fListen < 0)
        return;
    Publish(lastLine);
    // What the watchers were told last, the end of the run, is worth a
    // moment; a watcher that does not read does not hold the exit up. A
    // request being answered counts as queued: a "stop" ends the run while
    // its own reply is still on the way, and the asker must get it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    {
        std::unique_lock<std::mutex> lock(fLock);
        fDrained.wait_until(lock, deadline, [this] {
            if (fAnswering > 0)
                return false;
            for (const Client& client : fClients) {
                if (!client.out.empty())
                    return false;
            }
            return true;
        });
    }
    fQuit.store(true);
    {
        std::lock_guard<std::mutex> lock(fLock);
        mWake();
    }
    if (fThread.joinable())
        fThread.join();
    std::lock_guard<std::mutex> lock(fLock);
    for (Client& client : fClients)
        close(client.fd);
    fClients.clear();
    close(fListen);
    fListen = -1;
    close(fWake[0]);
    close(fWake[1]);
    fWake[0] = fWake[1] = -1;
    unlink(fPath.c_str());
}

}  // namespace zmedia::host
