// zmedia devices [jack|alsa|pipewire ...]: what a device element can be
// given by name, grouped by backend.
#include "cli/Commands.h"
#include "core/Printable.h"
#include "elements/AlsaAudio.h"
#include "elements/DeviceList.h"
#include "elements/JackAudio.h"
#include "elements/PipeWireAudio.h"

#include <algorithm>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace zmedia::host {

namespace {

struct Backend {
    const char* name;
    const char* title;
    const char* setting;  // what the element takes the name by
    std::vector<DeviceEntry> (*list)(std::string* error);
};

const Backend kBackends[] = {
    {"jack", "JACK ports", "jack ports=NAME,...", ListJackPorts},
    {"alsa", "ALSA devices", "alsa device=NAME", ListAlsaDevices},
    {"pipewire", "PipeWire nodes", "pipewire target=NAME", ListPipeWireNodes},
};

std::string Channels(int count, const char* way)
{
    return count > 0 ? std::string(way) + " " + std::to_string(count) : std::string();
}

void PrintEntries(const Backend& backend, const std::vector<DeviceEntry>& entries)
{
    printf("%s (%s):\n", backend.title, backend.setting);
    size_t width = 0;
    for (const DeviceEntry& entry : entries)
        width = std::max(width, Printable(entry.name).size());
    for (const DeviceEntry& entry : entries) {
        std::string ways = Channels(entry.inputs, "records");
        const std::string plays = Channels(entry.outputs, "plays");
        ways += (!ways.empty() && !plays.empty() ? ", " : "") + plays;
        if (ways.empty())
            ways = "no channels now";
        ways += entry.rate > 0 ? ", " + std::to_string(entry.rate) + " Hz" : ", any rate";
        printf("  %-*s  %s%s%s\n", int(width), Printable(entry.name).c_str(), ways.c_str(),
               entry.description.empty() ? "" : "  ", Printable(entry.description).c_str());
    }
}

}  // namespace

int DevicesCommand(const CommandLine& commandLine)
{
    std::vector<const Backend*> picked;
    for (const std::string& word : commandLine.operands) {
        const Backend* found = nullptr;
        for (const Backend& backend : kBackends) {
            if (word == backend.name)
                found = &backend;
        }
        if (found == nullptr)
            return Fail(2, "no backend '" + word + "' (jack, alsa or pipewire)");
        if (std::find(picked.begin(), picked.end(), found) == picked.end())
            picked.push_back(found);
    }
    const bool all = picked.empty();
    if (all) {
        for (const Backend& backend : kBackends)
            picked.push_back(&backend);
    }
    // A backend asked for by name that cannot be reached fails the command,
    // in one line; among all of them, one missing is the usual case and is
    // only said.
    std::string failures;
    bool firstGroup = true;
    for (const Backend* backend : picked) {
        std::string why;
        // Opening a device loads its backend's plugins, which may talk on
        // standard error (libjack inside ALSA's jack PCM does): the
        // listing is this command's only output.
        fflush(stderr);
        const int saved = dup(2);
        const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved >= 0 && quiet >= 0)
            dup2(quiet, 2);
        const std::vector<DeviceEntry> entries = backend->list(&why);
        if (saved >= 0 && quiet >= 0)
            dup2(saved, 2);
        if (quiet >= 0)
            close(quiet);
        if (saved >= 0)
            close(saved);
        if (entries.empty() && !why.empty() && !all) {
            failures += (failures.empty() ? "" : "; ") + std::string(backend->title) + ": " + why;
            continue;
        }
        if (!firstGroup)
            printf("\n");
        firstGroup = false;
        if (entries.empty())
            printf("%s: none%s%s\n", backend->title, why.empty() ? "" : ": ", Printable(why).c_str());
        else
            PrintEntries(*backend, entries);
    }
    fflush(stdout);
    return failures.empty() ? 0 : Fail(1, failures);
}

}  // namespace zmedia::host
