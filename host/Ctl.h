// `zmedia ctl`: talks to the control sockets of running graphs. The words
// of a ctl command and of a command typed into a running `zmedia run` are
// turned into requests, and replies into text, by the same functions.
#pragma once

#include "CommandLine.h"

#include <string>
#include <vector>

namespace zmedia::host {

int CtlCommand(const CommandLine& commandLine);

// "nodes", "get NODE PARAM", "set NODE PARAM=VALUE", "stop", "watch",
// "info" as one JSON request line. False with one line in *error.
bool MakeControlRequest(const std::vector<std::string>& words, std::string* request, std::string* error);

// A reply (or a watched event) as people read it; *ok false for an error
// reply. Replies that are not JSON come back as they are.
std::string DescribeControlReply(const std::string& reply, bool* ok);

}  // namespace zmedia::host
