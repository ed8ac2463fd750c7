// The client side of the control sockets: reaching a running graph by its
// process id, listing those running, and the words of a ctl command or of a
// command typed into a running `zmedia run` turned into requests, and
// replies into text, by the same functions.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace zmedia::host {

// A reply may wait for an offline graph to bring its frames to the sink.
constexpr int kReplyTimeoutMs = 15000;

// Connects to the socket of graph `graph` ("PID", "PID-N"); -1 with *error.
int Connect(const std::string& graph, std::string* error);
bool SendLine(int fd, const std::string& line, std::string* error);
// One line from fd into *line; `pending` keeps what followed it. False at
// the end of the stream, on an error or after timeoutMs (-1: no limit).
bool ReadLine(int fd, std::string* pending, std::string* line, int timeoutMs, std::string* error);
// Sends `request` to graph `graph` and reads the first reply line into
// *line; a graph whose connections are all taken is asked again for a
// moment. *fd stays open for more lines (a watch). False with *error.
bool Ask(const std::string& graph, const std::string& request, int timeoutMs, int* fd, std::string* pending,
         std::string* line, std::string* error);
bool ParsePid(const std::string& text, pid_t* pid);
// "PID" or "PID-N" (N from 2): a graph's name; *pid its process.
bool ParseGraphId(const std::string& text, pid_t* pid);
// The running graphs on standard output, as a table or JSON lines; the
// exit status.
int ListGraphs(bool json);
// The names ("PID", "PID-N") of the graphs running now, in order.
std::vector<std::string> RunningGraphNames();

// "nodes", "get NODE PARAM", "set NODE PARAM=VALUE", "stop", "watch",
// "info" as one JSON request line. False with one line in *error.
bool MakeControlRequest(const std::vector<std::string>& words, std::string* request, std::string* error);

// A reply (or a watched event) as people read it; *ok false for an error
// reply. Replies that are not JSON come back as they are.
std::string DescribeControlReply(const std::string& reply, bool* ok);
// A watched event that says the run ended.
bool IsEndEvent(const std::string& line);

}  // namespace zmedia::host
