// The fixed cost of each service a run may start, measured alone: one
// iteration starts the service and stops it again, as one run would.
//
//   OutputRouter:     standard output taken over and its reader thread
//                     (every run: node lines are routed per run).
//   ParameterWatcher: the roster's watch of the run's nodes and the
//                     reader thread (runs with an add-on node only).
//   ControlServer:    the control socket, its thread and its file (every
//                     run that serves one).
// Run it with XDG_RUNTIME_DIR and XDG_STATE_HOME pointing at a scratch
// folder (bench/host/services.sh does).
#include "services/ControlSocket.h"
#include "services/OutputRouting.h"
#include "services/ParameterWatcher.h"

#include <MediaRoster.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

using namespace zmedia::host;

void OutputRouterStartStop(benchmark::State& state)
{
    OutputRouter::Options options;
    options.logPath = "/dev/null";
    for (auto _ : state) {
        OutputRouter router;
        std::string error;
        if (!router.Start(options, &error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        router.Stop();
    }
}
BENCHMARK(OutputRouterStartStop)->UseRealTime();

void ParameterWatcherStartStop(benchmark::State& state)
{
    BMediaRoster* roster = BMediaRoster::Roster();
    for (auto _ : state) {
        ParameterWatcher watcher;
        if (!watcher.Start(roster, {1})) {
            state.SkipWithError("the watcher did not start");
            break;
        }
        watcher.Stop();
    }
}
BENCHMARK(ParameterWatcherStartStop)->UseRealTime();

void ControlServerStartStop(benchmark::State& state)
{
    for (auto _ : state) {
        ControlServer server;
        std::string error;
        if (!server.Start([](const std::string&) { return std::string("{}"); }, &error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        server.Stop();
    }
}
BENCHMARK(ControlServerStartStop)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
