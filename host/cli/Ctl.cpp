/*
 * Sends one request to the control socket of a running graph and prints what comes back, or lists
 * the graphs when there are no operands. The first operand names the graph if ParseGraphId accepts
 * it; otherwise it is the command itself and the single running graph is used. Ask sends the
 * request and returns the first reply line together with the descriptor and the pending text, from
 * which ReadLine continues. A watch reads on until the end event or until reading fails, and other
 * requests stop after one line.
 */
#include "cli/Ctl.h"

#include "cli/Commands.h"
#include "services/ControlClient.h"

#include <cstdio>
#include <unistd.h>

namespace zmedia::host {

int CtlCommand(const CommandLine& commandLine)
{
    const std::vector<std::string>& operands = commandLine.operands;
    if (operands.empty())
        return ListGraphs(commandLine.json);
    pid_t pid = 0;
    std::string graph = operands[0];
    std::vector<std::string> words(operands.begin() + 1, operands.end());
    if (!ParseGraphId(graph, &pid)) {
        // A command with no graph named goes to the one running, when
        // there is only one.
        const std::string& word = operands[0];
        if (word != "nodes" && word != "get" && word != "set" && word != "watch" && word != "stop" && word != "info")
            return Fail(2, "'" + word + "' is not a process id (see 'zmedia ctl' for the running graphs)");
        const std::vector<std::string> running = RunningGraphNames();
        if (running.empty())
            return Fail(1, "no running zmedia graph to send '" + word + "' to");
        if (running.size() > 1) {
            std::string list;
            for (const std::string& name : running)
                list += (list.empty() ? "" : ", ") + name;
            return Fail(2, std::to_string(running.size()) + " graphs are running (" + list + "): name one, e.g. 'zmedia ctl " +
                               running.front() + " " + word + "'");
        }
        graph = running.front();
        // No graph was named, so the first operand is part of the request and must be put back.
        words.assign(operands.begin(), operands.end());
    }
    std::string request, error;
    if (!MakeControlRequest(words, &request, &error))
        return Fail(2, error + " (see 'zmedia help ctl')");
    const bool watch = !words.empty() && words[0] == "watch";
    std::string pending, line;
    int fd = -1;
    if (!Ask(graph, request, kReplyTimeoutMs, &fd, &pending, &line, &error))
        return Fail(1, error);
    int status = 0;
    bool first = true;
    while (true) {
        // Ask has already filled line with the first reply, so the first pass must not read, or
        // that reply would be lost.
        if (!first && !ReadLine(fd, &pending, &line, watch ? -1 : kReplyTimeoutMs, &error)) {
            // A watch ends when the run does.
            if (!watch) {
                close(fd);
                return Fail(1, error);
            }
            break;
        }
        first = false;
        bool ok = true;
        const std::string text = commandLine.json ? line : DescribeControlReply(line, &ok);
        // In JSON mode the line is printed as received; this call is made for its ok flag alone,
        // which decides the exit status.
        if (commandLine.json)
            DescribeControlReply(line, &ok);
        // A refusal in plain text goes to standard error and ends even a watch. In JSON mode it is
        // printed like other lines and shows in the status.
        if (!ok && !commandLine.json) {
            close(fd);
            return Fail(1, text);
        }
        if (!text.empty())
            printf("%s\n", text.c_str());
        fflush(stdout);
        if (!ok)
            status = 1;
        if (!watch)
            break;
        if (IsEndEvent(line))
            break;
    }
    close(fd);
    return status;
}

}  // namespace zmedia::host
