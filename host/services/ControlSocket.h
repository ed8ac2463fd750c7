// The control socket of a running graph: a Unix domain socket that only its
// user can reach, named after the graph in a private folder
// ($XDG_RUNTIME_DIR/zmedia, or /tmp/zmedia-UID without one). A graph is
// called by its process id; a second graph running at once in the same
// process by PID-2, a third by PID-3, ...
// Requests and replies are one line of JSON each; a client that asks to
// watch then gets one line per event until the run ends. Requests are
// answered on threads of their own, so that one that waits for the graph
// holds up no other client; a connection's replies keep the order of its
// requests.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace zmedia::host {

// The longest request line taken, without its newline; a longer one gets an
// error reply and is skipped up to its end.
constexpr size_t kMaxControlRequest = 64 * 1024;

// The folder that holds the control sockets, made private to the user when
// it is missing. Empty with *error when it cannot be had, or when what is
// there is not a folder of this user's that no one else may enter.
std::string ControlDirectory(bool create, std::string* error);
// The socket of process `pid` (its first graph) or of graph `id` ("PID",
// "PID-N") in that folder.
std::string ControlSocketPath(const std::string& directory, pid_t pid);
std::string ControlSocketPath(const std::string& directory, const std::string& id);

class ControlServer {
public:
    // Runs on a thread of the request's own, several at once for different
    // connections; gets one request line (without its newline), returns the
    // reply line (without its newline).
    using Handler = std::function<std::string(const std::string& request)>;

    struct Limits {
        // Connections served in full. Past it a connection that is doing
        // nothing makes room; without one the newcomer may still ask for
        // "stop", and is told to try again for anything else.
        size_t connections = 256;
        // A connection that sends nothing, is not watching and waits for
        // no reply is closed after this long.
        std::chrono::milliseconds idle = std::chrono::seconds(30);
        // Past the limit, how long a connection must have been idle to make
        // room: a client that has just connected is about to ask.
        std::chrono::milliseconds makeRoomAfter = std::chrono::seconds(1);
    };

    ControlServer() = default;
    explicit ControlServer(Limits limits) : fLimits(limits) {}
    ~ControlServer();  // Stop()
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Host thread. Makes the socket and starts serving. False with one line
    // in *error.
    bool Start(Handler handler, std::string* error);
    const std::string& Path() const { return fPath; }
    // "PID", or "PID-N" for the Nth graph at once in this process.
    const std::string& GraphId() const { return fGraphId; }

    // Any thread: one line to every watching client. A client whose unread
    // lines pile up past a limit is dropped rather than slowing the run.
    void Publish(const std::string& line);
    // Host thread: sends `lastLine` to the watchers, gives them a moment to
    // take what is queued, closes every connection and removes the socket.
    void Stop(const std::string& lastLine = "");

private:
    using Clock = std::chrono::steady_clock;

    struct Client {
        int fd = -1;
        std::string in;         // poll thread only
        bool skipping = false;  // inside a line that was too long; poll thread only
        // The rest under fLock.
        std::string out;
        bool watching = false;
        bool closing = false;   // close once `out` is sent
        bool busy = false;      // a request of its own is being answered
        bool limited = false;   // came past the limit: "stop" only
        std::thread worker;     // answers its request while busy
        Clock::time_point active;  // its last request or reply
    };

    void mLoop();
    void mAccept();
    bool mMakeRoom();  // with fLock held: closes the longest-idle connection
    bool mIdle(const Client& client) const;  // with fLock held
    void mRead(Client& client);
    void mProcess(Client& client);  // the complete lines read, while the replies fit
    void mWrite(Client& client);
    void mRequest(Client& client, const std::string& line);
    void mAnswer(Client& client, const std::string& line);
    void mWake();

    Limits fLimits;
    Handler fHandler;
    std::string fPath;
    std::string fGraphId;
    int fInstance = 0;  // this process's number for the graph, 1 for the first
    int fListen = -1;
    int fWake[2] = {-1, -1};
    std::thread fThread;
    std::atomic<bool> fQuit{false};
    std::mutex fLock;  // fClients' queues and flags
    std::condition_variable fDrained;  // a client's queue went out, or a request was answered
    int fAnswering = 0;  // requests in the handler, whose replies are not queued yet
    std::list<Client> fClients;
    Clock::time_point fListenPaused;  // poll thread: out of descriptors until then
};

// What the running graph's threads (the host's, the parameter watcher's,
// the requests') publish to a server that goes away at the end of the run:
// once Detach returns, no publication is under way and none reaches it.
class ControlFeed {
public:
    using Target = std::function<void(const std::string& line)>;

    void Attach(Target target);
    bool Attached() const;
    // Any thread; nothing once detached. Must not be called from a target.
    void Publish(const std::string& line);
    // Any thread: waits for a publication under way.
    void Detach();

private:
    mutable std::mutex fLock;
    Target fTarget;
};

}  // namespace zmedia::host
