#include "services/ControlSocket.h"

#include "core/HelperThread.h"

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
#include <system_error>
#include <vector>

namespace zmedia::host {

namespace {

// Unread lines a watcher may have before it is dropped.
constexpr size_t kMaxQueued = 1024 * 1024;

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
    if (listen(fListen, SOMAXCONN) != 0 || pipe2(fWake, O_CLOEXEC | O_NONBLOCK) != 0 ||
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
    fThread = StartHelperThread([this] { mLoop(); });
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

bool ControlServer::mIdle(const Client& client) const
{
    return !client.busy && !client.watching && client.out.empty();
}

bool ControlServer::mMakeRoom()
{
    auto oldest = fClients.end();
    for (auto it = fClients.begin(); it != fClients.end(); ++it) {
        if (mIdle(*it) && !it->closing && (oldest == fClients.end() || it->active < oldest->active))
            oldest = it;
    }
    if (oldest == fClients.end() || Clock::now() - oldest->active < fLimits.makeRoomAfter)
        return false;
    if (oldest->worker.joinable())
        oldest->worker.join();  // done: it is not busy
    close(oldest->fd);
    fClients.erase(oldest);
    return true;
}

void ControlServer::mAccept()
{
    while (true) {
        const int fd = accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                // The connection waits in the backlog: an idle one makes
                // room for it, else it is looked at again shortly.
                std::lock_guard<std::mutex> lock(fLock);
                if (mMakeRoom())
                    continue;
                fListenPaused = Clock::now() + std::chrono::milliseconds(100);
            }
            return;
        }
        // The folder's mode keeps other users out; the peer's credentials
        // make sure, whatever happened to the folder.
        ucred peer = {};
        socklen_t length = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != geteuid()) {
            close(fd);
            continue;
        }
        std::lock_guard<std::mutex> lock(fLock);
        Client client;
        client.fd = fd;
        client.active = Clock::now();
        if (fClients.size() >= fLimits.connections && !mMakeRoom()) {
            // Every connection is busy or watching: the newcomer may still
            // end the run. Past twice the limit not even that, so that a
            // runaway client cannot take every descriptor.
            if (fClients.size() >= 2 * fLimits.connections) {
                const std::string line =
                    ErrorLine("too many control connections (" + std::to_string(fClients.size()) +
                              " open); try again") +
                    "\n";
                ssize_t ignored = send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                (void)ignored;
                close(fd);
                continue;
            }
            client.limited = true;
        }
        fClients.push_back(std::move(client));
    }
}

void ControlServer::mAnswer(Client& client, const std::string& line)
{
    // Without the lock: the handler may wait for the host, which may be
    // publishing meanwhile.
    const std::string reply = fHandler ? fHandler(line) : ErrorLine("not serving");
    std::lock_guard<std::mutex> lock(fLock);
    client.out += reply + "\n";
    client.busy = false;
    client.active = Clock::now();
    fAnswering--;
    fDrained.notify_all();
    mWake();
}

void ControlServer::mRequest(Client& client, const std::string& text)
{
    std::string line = text;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos)
        return;
    const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    const bool hasCommand = request.is_object() && request.contains("cmd") && request["cmd"].is_string();
    const std::string command = hasCommand ? request["cmd"].get<std::string>() : std::string();
    std::unique_lock<std::mutex> lock(fLock);
    client.active = Clock::now();
    if (client.limited && command != "stop") {
        client.out += ErrorLine("too many control connections (" + std::to_string(fClients.size()) +
                                " open, " + std::to_string(fLimits.connections) +
                                " served); only \"stop\" is taken now, try again") +
                      "\n";
        client.closing = true;
        return;
    }
    if (command == "watch") {
        client.out += R"({"ok":true,"watching":true})" "\n";
        client.watching = true;
        return;
    }
    client.busy = true;
    fAnswering++;
    if (client.worker.joinable())
        client.worker.join();  // the last request's, which is done
    try {
        client.worker = StartHelperThread([this, &client, line] { mAnswer(client, line); });
    } catch (const std::system_error&) {
        // No thread to be had: answered here, in the way of the others.
        lock.unlock();
        mAnswer(client, line);
    }
}

void ControlServer::mRead(Client& client)
{
    char chunk[4096];
    while (true) {
        {
            std::lock_guard<std::mutex> lock(fLock);
            // Further requests wait in the socket until the one being
            // answered is, and until the client takes its replies.
            if (client.busy || client.closing || client.out.size() >= kMaxQueued)
                return;
        }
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
        {
            std::lock_guard<std::mutex> lock(fLock);
            client.active = Clock::now();
        }
        mProcess(client);
    }
}

void ControlServer::mProcess(Client& client)
{
    while (true) {
        {
            std::lock_guard<std::mutex> lock(fLock);
            if (client.busy || client.out.size() >= kMaxQueued)
                return;
        }
        const std::string::size_type newline = client.in.find('\n');
        // The limit is on the line itself; its newline is not counted.
        const size_t length = newline == std::string::npos ? client.in.size() : newline;
        if (length > kMaxControlRequest && !client.skipping) {
            std::lock_guard<std::mutex> lock(fLock);
            client.out += ErrorLine("request longer than " + std::to_string(kMaxControlRequest) + " bytes") + "\n";
            client.active = Clock::now();
            client.skipping = true;
        }
        if (newline == std::string::npos) {
            // Nothing of a line being skipped is kept.
            if (client.skipping)
                client.in.clear();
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
        client.active = Clock::now();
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
        const auto now = Clock::now();
        const bool listening = now >= fListenPaused;
        fds.push_back({listening ? fListen : -1, POLLIN, 0});
        fds.push_back({fWake[0], POLLIN, 0});
        int timeout = listening ? -1 : 100;
        {
            std::lock_guard<std::mutex> lock(fLock);
            for (auto it = fClients.begin(); it != fClients.end();) {
                // A closing client goes once its replies are out, an idle
                // one after its time; a watcher stays until the run ends.
                const bool done = it->closing && it->out.empty() && !it->watching && !it->busy;
                const bool expired = mIdle(*it) && now - it->active >= fLimits.idle;
                if (done || expired) {
                    if (it->worker.joinable())
                        it->worker.join();  // done: it is not busy
                    close(it->fd);
                    it = fClients.erase(it);
                    fDrained.notify_all();
                    continue;
                }
                if (mIdle(*it)) {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                          it->active + fLimits.idle - now)
                                          .count() +
                                      1;
                    timeout = timeout < 0 ? int(left) : std::min(timeout, int(left));
                }
                // A client that does not read its replies is not read
                // either, nor one whose request is being answered: their
                // requests wait in their own sockets, not here.
                short events = it->closing || it->busy || it->out.size() >= kMaxQueued ? 0 : POLLIN;
                if (!it->out.empty())
                    events |= POLLOUT;
                // Left out while there is nothing to ask of it: a hang-up
                // would wake the loop again and again until the answer.
                fds.push_back({events != 0 ? it->fd : -1, events, 0});
                owners.push_back(&*it);
                ++it;
            }
        }
        if (poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents & POLLIN) {
            char drain[64];
            while (read(fWake[0], drain, sizeof drain) > 0) {
            }
        }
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
            if (revents & POLLOUT)
                mWrite(client);
            // Lines read while a request was answered, now that it is.
            mProcess(client);
        }
        // After the clients: a connection made room for is not among owners.
        if (fds[0].revents & POLLIN)
            mAccept();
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
    const auto deadline = Clock::now() + std::chrono::milliseconds(500);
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
    // The handler's callers must be gone before what they call goes.
    for (Client& client : fClients) {
        if (client.worker.joinable())
            client.worker.join();
    }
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

void ControlFeed::Attach(Target target)
{
    std::lock_guard<std::mutex> lock(fLock);
    fTarget = std::move(target);
}

bool ControlFeed::Attached() const
{
    std::lock_guard<std::mutex> lock(fLock);
    return bool(fTarget);
}

void ControlFeed::Publish(const std::string& line)
{
    // Held while the target runs: Detach must not return in the middle.
    std::lock_guard<std::mutex> lock(fLock);
    if (fTarget)
        fTarget(line);
}

void ControlFeed::Detach()
{
    std::lock_guard<std::mutex> lock(fLock);
    fTarget = nullptr;
}

}  // namespace zmedia::host
