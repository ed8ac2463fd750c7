// zmedia's command line: verbs, options and their help texts.
#pragma once

#include "addons/AddOnRegistry.h"
#include "graph/Graph.h"

#include <cstdio>
#include <string>
#include <vector>

namespace zmedia::host {

struct CommandLine {
    std::string verb;                   // list, info, run, batch, ctl, help; empty: none given
    std::vector<std::string> operands;  // what follows the verb
    std::vector<std::string> addOnPaths;
    RunOptions run;
    AddOnRegistry::Options registry;
    bool help = false;
    bool version = false;
    bool json = false;                  // ctl: JSON lines as they come
    std::string normalize;              // run: --normalize's target, as given
    // batch: every word after the verb, for the batch's own parser
    // (ParseBatchArguments) to read.
    std::vector<std::string> batchWords;
    // The program's own options with their values, as given, before or
    // after the verb (a batch repeats them on a cluster's nodes).
    std::vector<std::string> programWords;
};

// Options may stand before or after the verb; "--" ends them. Returns false
// with one line in *error.
bool ParseCommandLine(int argc, char** argv, CommandLine* out, std::string* error);

// The help of the program (verb empty) or of one verb; false for an unknown
// verb.
bool PrintHelp(const std::string& verb, FILE* to);

}  // namespace zmedia::host
