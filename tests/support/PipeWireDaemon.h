// A PipeWire daemon of a test's (or a benchmark's) own: its own runtime
// folder, a minimal configuration with a timer driver on a real-time data
// thread (where the system allows it), a null sink and a null virtual
// source, and no session manager. Clients of the process that
// set PIPEWIRE_RUNTIME_DIR to the folder (and the processes it starts) find
// it there.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace zmedia_test {

// Runs a private PipeWire daemon as a child process for the length of an object's life. The
// constructor fills the graph period into the template below, writes the result to a file in the
// given folder and spawns the daemon on it with an environment of its own. The process id and the
// started flag are the state everything else rests on: Kill signals and reaps the child, then
// clears the flag, and the destructor goes through Kill too. A successful spawn does not mean the
// daemon accepts connections yet, so clients have to retry, as PipeWirePeer::Start does.
inline const char* const kPipeWireConfiguration = R"(context.properties = {
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = 48000
    default.clock.allowed-rates = [ 48000 ]
    default.clock.quantum = @QUANTUM@
    default.clock.min-quantum = 32
    default.clock.max-quantum = 2048
    support.dbus = false
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    # The driver's and the nodes' data threads on the FIFO policy, as a
    # desktop's daemon has them (rtkit's way is not there: no D-Bus). On a
    # machine busy with other tests a best-effort driver misses cycles.
    { name = libpipewire-module-rt
        args = { nice.level = -11 rt.prio = 88 rt.time.soft = -1 rt.time.hard = -1 }
        flags = [ ifexists nofail ] }
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-access args = { } }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
]
context.objects = [
    { factory = metadata args = { metadata.name = default } }
    { factory = spa-node-factory
        args = { factory.name = support.node.driver node.name = Dummy-Driver priority.driver = 20000 } }
    { factory = adapter
        args = {
            factory.name = support.null-audio-sink
            node.name = "zmedia-test-sink"
            node.description = "zmedia's test sink"
            media.class = "Audio/Sink"
            audio.position = [ FL FR ]
            object.linger = true
            adapter.auto-port-config = { mode = dsp monitor = true position = preserve }
        } }
    { factory = adapter
        args = {
            factory.name = support.null-audio-sink
            node.name = "zmedia-test-source"
            node.description = "zmedia's test source"
            media.class = "Audio/Source/Virtual"
            audio.position = [ FL FR ]
            object.linger = true
            adapter.auto-port-config = { mode = dsp monitor = true position = preserve }
        } }
]
)";

class PipeWireDaemon {
public:
    // Starts `pipewire -c` on the configuration at a graph period of
    // `quantum` frames (48 kHz), its output in `logPath`.
    PipeWireDaemon(const std::string& folder, const std::string& logPath, int quantum)
    {
        // Makes one level only, so the parent must exist. The result is not checked: an existing
        // folder will do, and with none the fopen below fails.
        mkdir(folder.c_str(), 0700);
        const std::string configuration = folder + "/zmedia-test.conf";
        std::string text = kPipeWireConfiguration;
        const std::string mark = "@QUANTUM@";
        // The mark must stay in the template: without it find gives npos and replace throws. A
        // quantum of 256 yields "default.clock.quantum = 256"; the template's limits are 32 and
        // 2048.
        text.replace(text.find(mark), mark.size(), std::to_string(quantum));
        FILE* file = fopen(configuration.c_str(), "w");
        // fStarted stays false here, which turns Kill and the destructor into no-ops.
        if (file == nullptr)
            return;
        fputs(text.c_str(), file);
        fclose(file);
        std::vector<std::string> args = {"pipewire", "-c", configuration};
        // This list replaces the caller's environment instead of adding to it; a variable the
        // daemon needs must be named here.
        std::vector<std::string> environment = {"PIPEWIRE_RUNTIME_DIR=" + folder, "XDG_RUNTIME_DIR=" + folder,
                                                "PATH=/usr/bin:/bin", "PIPEWIRE_DEBUG=2"};
        // The pointers lead into the strings themselves, so both vectors must stay alive and
        // unchanged until the spawn returns.
        auto pointers = [](std::vector<std::string>& strings) {
            std::vector<char*> list;
            for (std::string& text : strings)
                list.push_back(text.data());
            list.push_back(nullptr);
            return list;
        };
        std::vector<char*> argv = pointers(args), envp = pointers(environment);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Runs after descriptor 1 is opened, so both outputs share one file offset and do not
        // overwrite each other.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        fStarted = posix_spawnp(&fPid, "pipewire", &actions, nullptr, argv.data(), envp.data()) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }

    ~PipeWireDaemon() { Kill(SIGTERM); }

    // True from a successful spawn until Kill, even if the daemon has exited by itself meanwhile.
    bool Started() const { return fStarted; }
    // Use it only while Started() is true; Kill leaves the old number in place.
    pid_t Pid() const { return fPid; }

    // Sends `signal` and reaps the daemon (SIGKILL after 5 s).
    void Kill(int signal)
    {
        // Lets a test call Kill before the destructor does. It also keeps the initial -1 from
        // kill(), where it would mean every process the caller may signal.
        if (!fStarted)
            return;
        kill(fPid, signal);
        int status = 0;
        bool reaped = false;
        // 500 polls 10 ms apart make the 5 s. WNOHANG returns 0 while the child runs, and the
        // assignment in the condition ends the loop without another sleep.
        for (int i = 0; i < 500 && !(reaped = waitpid(fPid, &status, WNOHANG) == fPid); i++)
            usleep(10000);
        if (!reaped) {
            // The unreaped child still holds its process id, so this cannot hit a stranger.
            // SIGKILL cannot be caught, hence the blocking wait.
            kill(fPid, SIGKILL);
            waitpid(fPid, &status, 0);
        }
        fStarted = false;
    }

private:
    pid_t fPid = -1;
    bool fStarted = false;
};

}  // namespace zmedia_test
