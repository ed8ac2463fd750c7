/*
 * Talks to running graphs over Unix stream sockets, one JSON object per line, and turns command
 * words into requests and replies into text. Ask runs one exchange: Connect opens the socket,
 * SendLine writes the request, and ReadLine takes the first reply line, leaving any surplus bytes
 * in the caller's pending buffer. The listing functions scan the control folder, put an info
 * request to each graph found there and sort those that answer. MakeControlRequest and
 * DescribeControlReply do no socket work, so commands typed into a running graph share them.
 * Replies are read through small accessors that give defaults for missing or mistyped keys.
 */
#include "services/ControlClient.h"

#include "services/ControlSocket.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zmedia::host {

namespace {

using Json = nlohmann::ordered_json;

// Graphs are asked one after another, so one that accepts but does not answer holds up a listing
// by this long; hence a shorter wait than kReplyTimeoutMs.
constexpr int kListTimeoutMs = 2000;
// How long a graph whose connections are all taken is asked again.
constexpr int kBusyRetryMs = 3000;

std::string Dump(const Json& json)
{
    // Indent -1 keeps the output on one line, and newlines within strings are escaped, so a
    // request cannot break the line framing. Typed bytes that are not valid UTF-8 are replaced;
    // the default handler would throw.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string Number(double value)
{
    // Six significant digits: 0.1 stays "0.1", while 1234567 becomes "1.23457e+06".
    char text[32];
    snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// Joins an array of numbers for display: [0.5, null] gives "0.5, ?". An empty array gives an empty
// string, anything but an array a single "?".
std::string Values(const Json& values)
{
    std::string text;
    if (!values.is_array())
        return "?";
    for (const Json& value : values)
        text += (text.empty() ? "" : ", ") + (value.is_number() ? Number(value.get<double>()) : std::string("?"));
    return text;
}

std::string Str(const Json& json, const char* key)
{
    // On a value that is not an object, find gives end(), so this accessor and those below fall
    // back to their default instead of throwing.
    auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double Num(const Json& json, const char* key)
{
    auto it = json.find(key);
    return it != json.end() && it->is_number() ? it->get<double>() : 0.0;
}

// A number with a fraction part in the JSON, even 3.0, is not an integer here and gives
// `otherwise`.
long long Int(const Json& json, const char* key, long long otherwise = 0)
{
    auto it = json.find(key);
    return it != json.end() && it->is_number_integer() ? it->get<long long>() : otherwise;
}

bool Bool(const Json& json, const char* key)
{
    // Only a real JSON true counts: a missing key, 1 or "true" reads as false, so a reply without
    // "ok" is taken as an error.
    auto it = json.find(key);
    return it != json.end() && it->is_boolean() && it->get<bool>();
}

// Missing keys read as null instead of tripping the const operator[].
const Json& Field(const Json& json, const char* key)
{
    // Static because the result is a reference: it must outlive the call. Looping over this null
    // runs zero times, which lets callers iterate a missing array unchecked. A found value still
    // belongs to `json`, which has to stay alive.
    static const Json null;
    auto it = json.find(key);
    return it != json.end() ? *it : null;
}

}  // namespace

int Connect(const std::string& graph, std::string* error)
{
    std::string why;
    const std::string directory = ControlDirectory(false, &why);
    const std::string none = "no running zmedia graph with process id " + graph +
                             " (see 'zmedia ctl' for those running)";
    if (directory.empty()) {
        *error = errno == ENOENT || why.find("no control folder") == 0 ? none : why;
        return -1;
    }
    const std::string path = ControlSocketPath(directory, graph);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // Equality is refused too, as the terminating zero copied below needs a byte of its own.
    if (path.size() >= sizeof address.sun_path) {
        *error = "the control socket path '" + path + "' is too long";
        return -1;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("cannot make a socket: ") + strerror(errno);
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Saved first, since close may overwrite errno. ENOENT means there is no socket file and
        // ECONNREFUSED that nobody listens on it; both are reported as no such graph running.
        const int code = errno;
        close(fd);
        *error = code == ENOENT || code == ECONNREFUSED ? none
                                                         : "cannot reach '" + path + "': " + strerror(code);
        return -1;
    }
    return fd;
}

bool SendLine(int fd, const std::string& line, std::string* error)
{
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        // MSG_NOSIGNAL turns a peer that has hung up into an EPIPE error; without it SIGPIPE would
        // end the process by default. A short send is normal: if 10 of 30 bytes go out, the next
        // pass starts at offset 10.
        const ssize_t sent = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            *error = std::string("cannot send the request: ") + strerror(errno);
            return false;
        }
        done += size_t(sent);
    }
    return true;
}

bool ReadLine(int fd, std::string* pending, std::string* line, int timeoutMs, std::string* error)
{
    // Fixed once for the whole line, so a peer that trickles bytes or a run of interrupted waits
    // cannot stretch the timeout.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        // Buffered text is searched before any waiting: one recv may bring several lines, and the
        // later ones are handed out by later calls without touching the socket. Pass the same
        // `pending` for as long as the connection lasts.
        const std::string::size_type newline = pending->find('\n');
        if (newline != std::string::npos) {
            *line = pending->substr(0, newline);
            pending->erase(0, newline + 1);
            return true;
        }
        // Stays -1 when there is no limit, which makes poll block until something arrives; the
        // deadline is then not looked at.
        int wait = -1;
        if (timeoutMs >= 0) {
            wait = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                           .count());
            // The cast drops fractions, so less than one millisecond left counts as expired.
            if (wait <= 0) {
                *error = "no reply in time";
                return false;
            }
        }
        pollfd pfd = {fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            *error = std::string("cannot wait for the reply: ") + strerror(errno);
            return false;
        }
        // Back to the top, where the remaining time is worked out again and the error is set if it
        // has run out.
        if (ready == 0)
            continue;
        char chunk[4096];
        const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // At end of stream, an unfinished line stays in `pending` and is not returned as a line.
        if (got <= 0) {
            *error = got == 0 ? "the graph closed the connection" : std::string("cannot read: ") + strerror(errno);
            return false;
        }
        pending->append(chunk, size_t(got));
    }
}

// Sends `request` to the graph of `pid` and reads the first line of the
// reply into *line; *fd stays open for the rest. A graph with every
// connection taken says so at once: asked again for a few seconds, as
// connections come and go.
bool Ask(const std::string& graph, const std::string& request, int timeoutMs, int* fd, std::string* pending,
         std::string* line, std::string* error)
{
    // Limits only the retries. Each attempt has its own timeoutMs for the reply, so the whole call
    // can last longer than kBusyRetryMs.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyRetryMs);
    int pause = 20;
    while (true) {
        *fd = Connect(graph, error);
        if (*fd < 0)
            return false;
        // Each attempt uses a new connection, so bytes left from the previous one must not be read
        // as part of this reply.
        pending->clear();
        if (!SendLine(*fd, request, error) || !ReadLine(*fd, pending, line, timeoutMs, error)) {
            close(*fd);
            *fd = -1;
            return false;
        }
        // Parsed without exceptions: text that is not JSON gives a discarded value, which is not
        // an object, and so goes back to the caller unchanged as not busy.
        const Json reply = Json::parse(*line, nullptr, false);
        const bool busy = reply.is_object() && !Bool(reply, "ok") &&
                          Str(reply, "error").rfind("too many control connections", 0) == 0;
        // True means a line was received, not that the graph agreed: after the last retry the busy
        // reply itself is returned. The caller then owns *fd and has to close it; on false it is
        // already closed and -1.
        if (!busy || std::chrono::steady_clock::now() + std::chrono::milliseconds(pause) > giveUp)
            return true;
        close(*fd);
        *fd = -1;
        usleep(useconds_t(pause) * 1000);
        // Pauses run 20, 40, 80, 160 and then 250 ms: quick at first, without flooding a graph
        // that stays full.
        pause = std::min(pause * 2, 250);
    }
}

bool ParsePid(const std::string& text, pid_t* pid)
{
    // Nine digits at most keeps the value within a 32-bit pid_t and keeps stol from throwing.
    // Signs and spaces are refused, as is empty text; *pid is then left as it was.
    if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), ::isdigit))
        return false;
    *pid = pid_t(std::stol(text));
    return *pid > 0;
}

bool ParseGraphId(const std::string& text, pid_t* pid)
{
    const std::string::size_type dash = text.find('-');
    if (dash == std::string::npos)
        return ParsePid(text, pid);
    pid_t instance = 0;
    // Comparing with to_string allows one spelling per instance: "1234-2" passes, "1234-02" and
    // "1234-1" do not. A second dash fails too, because "2-3" is not all digits.
    return ParsePid(text.substr(0, dash), pid) && ParsePid(text.substr(dash + 1), &instance) && instance > 1 &&
           text.substr(dash + 1) == std::to_string(instance);
}

namespace {

std::string Duration(double seconds)
{
    char text[32];
    // Whole seconds from an hour up, tenths below it: 3725 gives "1:02:05" and 75.5 gives
    // "1:15.5".
    const long long whole = (long long)seconds;
    if (whole >= 3600)
        snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, (whole / 60) % 60, whole % 60);
    else
        snprintf(text, sizeof text, "%lld:%04.1f", whole / 60, std::fmod(seconds, 60.0));
    return text;
}

}  // namespace

namespace {

// The graphs whose sockets answer, by process; sockets left by runs that
// were killed are removed on the way.
std::vector<std::pair<std::pair<pid_t, std::string>, Json>> FindRunningGraphs()
{
    std::string why;
    const std::string directory = ControlDirectory(false, &why);
    std::vector<std::pair<std::pair<pid_t, std::string>, Json>> found;
    if (!directory.empty()) {
        if (DIR* dir = opendir(directory.c_str())) {
            while (dirent* entry = readdir(dir)) {
                std::string name = entry->d_name;
                // ".sock" is five characters, so six is the shortest name with something before
                // it: "1234.sock" yields the graph "1234".
                if (name.size() < 6 || name.compare(name.size() - 5, 5, ".sock") != 0)
                    continue;
                pid_t pid = 0;
                const std::string graph = name.substr(0, name.size() - 5);
                if (!ParseGraphId(graph, &pid))
                    continue;
                std::string error, line, pending;
                int fd = -1;
                if (!Ask(graph, R"({"cmd":"info"})", kListTimeoutMs, &fd, &pending, &line, &error)) {
                    // A run that was killed leaves its socket: no process,
                    // nothing to list, and nothing worth keeping.
                    struct stat status;
                    const std::string path = ControlSocketPath(directory, graph);
                    // Signal 0 only tests whether the process exists. Just ESRCH proves it gone;
                    // EPERM means it lives under another user, and a live graph that was too slow
                    // is skipped but keeps its socket. lstat does not follow links, so only an
                    // actual socket is unlinked.
                    if (kill(pid, 0) != 0 && errno == ESRCH && lstat(path.c_str(), &status) == 0 &&
                        S_ISSOCK(status.st_mode))
                        unlink(path.c_str());
                    continue;
                }
                Json reply = Json::parse(line, nullptr, false);
                if (reply.is_object() && Bool(reply, "ok"))
                    found.emplace_back(std::make_pair(pid, graph), reply);
                // Ask left the connection open on success, whatever the reply said.
                close(fd);
            }
            closedir(dir);
        }
    }
    // Process ids compare as numbers, so 999 comes before 1000; the name settles ties, putting
    // "1234" before "1234-2".
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return found;
}

}  // namespace

std::vector<std::string> RunningGraphNames()
{
    std::vector<std::string> names;
    for (const auto& [graph, reply] : FindRunningGraphs())
        names.push_back(graph.second);
    return names;
}

int ListGraphs(bool json)
{
    const auto found = FindRunningGraphs();
    // With no graphs the JSON form prints nothing at all, which leaves a consumer with zero lines
    // to parse; the sentence about none is for the table only.
    if (json) {
        for (const auto& [graph, reply] : found)
            printf("%s\n", Dump(reply).c_str());
        return 0;
    }
    if (found.empty()) {
        printf("no running zmedia graphs\n");
        return 0;
    }
    printf("%-8s %-9s %-10s %s\n", "PID", "MODE", "RUNNING", "PIPELINE");
    for (const auto& [graph, reply] : found) {
        printf("%-8s %-9s %-10s %s\n", graph.second.c_str(), Str(reply, "mode").c_str(),
               Duration(Num(reply, "running_seconds")).c_str(), Str(reply, "pipeline").c_str());
    }
    return 0;
}

bool MakeControlRequest(const std::vector<std::string>& words, std::string* request, std::string* error)
{
    Json json;
    // No words at all means "info".
    const std::string command = words.empty() ? "info" : words[0];
    const size_t count = words.size();
    if (command == "info" || command == "nodes" || command == "watch" || command == "stop") {
        if (count > 1) {
            *error = "'" + command + "' takes nothing after it";
            return false;
        }
        json["cmd"] = command;
    } else if (command == "get") {
        if (count != 3) {
            *error = "usage: get NODE PARAMETER";
            return false;
        }
        json["cmd"] = "get";
        json["node"] = words[1];
        json["parameter"] = words[2];
    } else if (command == "set") {
        // The count is tested before words[2] is touched. The first '=' splits, so "a=b=c" sets a
        // to "b=c", and "a=" sends an empty value; "=b" is refused for lacking a name. The value
        // travels as a string, without any number check here.
        const std::string::size_type equals = count == 3 ? words[2].find('=') : std::string::npos;
        if (equals == std::string::npos || equals == 0) {
            *error = "usage: set NODE PARAMETER=VALUE";
            return false;
        }
        json["cmd"] = "set";
        json["node"] = words[1];
        json["parameter"] = words[2].substr(0, equals);
        json["value"] = words[2].substr(equals + 1);
    } else {
        *error = "unknown command '" + command + "' (info, nodes, get, set, watch, stop)";
        return false;
    }
    *request = Dump(json);
    return true;
}

std::string DescribeControlReply(const std::string& replyLine, bool* ok)
{
    *ok = true;
    // Does not throw on bad input; whatever is not a JSON object is shown as received, with *ok
    // left true.
    const Json reply = Json::parse(replyLine, nullptr, false);
    if (!reply.is_object())
        return replyLine;
    char time[32];
    snprintf(time, sizeof time, "%8.3f s  ", Num(reply, "time"));
    // Events are handled before "ok" is examined, because an end event carries "ok" for the
    // outcome of the run. A failed run therefore gives its error text while *ok stays true.
    const std::string event = Str(reply, "event");
    if (event == "broadcast")
        return time + Str(reply, "node") + " " + Str(reply, "parameter") + " = " + Values(Field(reply, "values"));
    if (event == "change") {
        std::string text = time + Str(reply, "node") + " " + Str(reply, "parameter") + "=" + Str(reply, "value") +
                           " from " + Str(reply, "origin");
        if (Field(reply, "frame").is_number())
            text += ", frame " + std::to_string(Int(reply, "frame"));
        if (!Bool(reply, "applied"))
            text += ", not made: " + Str(reply, "error");
        return text;
    }
    if (event == "latency") {
        char text[64];
        // Microseconds to milliseconds: 2500 prints as "2.500 ms".
        snprintf(text, sizeof text, " latency %.3f ms", Num(reply, "latency_us") / 1000.0);
        return time + Str(reply, "node") + text;
    }
    if (event == "stop")
        return "stop asked for (" + Str(reply, "origin") + ")";
    if (event == "end") {
        if (Bool(reply, "ok"))
            return "the run ended: " + std::to_string(Int(reply, "frames")) + " frames";
        return "the run failed: " + Str(reply, "error");
    }
    // An event of an unknown kind is passed through raw, not mistaken for a reply.
    if (!event.empty())
        return replyLine;
    if (!Bool(reply, "ok")) {
        *ok = false;
        const std::string error = Str(reply, "error");
        return error.empty() ? replyLine : error;
    }
    // From here on the kind of reply is told by which key it has, so the order of the tests
    // matters. Starting a watch has nothing to show and gives empty text with *ok true.
    if (reply.contains("watching"))
        return "";
    if (reply.contains("stopping"))
        return "stopping";
    if (reply.contains("nodes")) {
        std::string text;
        for (const Json& node : Field(reply, "nodes")) {
            text += Str(node, "name") + " (element " + std::to_string(Int(node, "position")) + ", " +
                    Str(node, "role") + ")\n";
            for (const Json& parameter : Field(node, "parameters")) {
                text += "  " + Str(parameter, "name") + " = " +
                        (Field(parameter, "values").is_array() ? Values(Field(parameter, "values")) : std::string("?")) + "  (" +
                        Str(parameter, "kind");
                if (Str(parameter, "kind") == "continuous")
                    text += ", " + Number(Num(parameter, "min")) + " to " + Number(Num(parameter, "max"));
                if (Int(parameter, "channels", 1) > 1)
                    text += ", " + std::to_string(Int(parameter, "channels", 1)) + " channels";
                const std::string unit = Str(parameter, "unit");
                if (!unit.empty())
                    text += ", " + unit;
                text += ")\n";
            }
        }
        // Drops the last newline, as the code that prints the text adds one.
        if (!text.empty())
            text.pop_back();
        return text;
    }
    // Tested before "value": this reply carries a value as well and would otherwise shrink to the
    // bare value.
    if (reply.contains("applied")) {
        char at[48];
        snprintf(at, sizeof at, " at %.3f s", Num(reply, "time"));
        std::string text = Str(reply, "node") + " " + Str(reply, "parameter") + "=" + Str(reply, "value") + at;
        if (Field(reply, "frame").is_number())
            text += " (frame " + std::to_string(Int(reply, "frame")) + ")";
        return text;
    }
    if (reply.contains("value"))
        return Str(reply, "value");
    if (reply.contains("pipeline")) {
        return std::to_string(Int(reply, "pid")) + " " + Str(reply, "mode") + " " +
               Duration(Num(reply, "running_seconds")) + " " + Str(reply, "pipeline");
    }
    return replyLine;
}

bool IsEndEvent(const std::string& line)
{
    // A line that is not JSON is simply not an end event; nothing is thrown.
    const Json event = Json::parse(line, nullptr, false);
    return event.is_object() && Str(event, "event") == "end";
}

}  // namespace zmedia::host
