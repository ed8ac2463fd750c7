// The host's own helper threads (the node-line reader, the control socket,
// the parameter watcher, the terminal, the batch workers...) are born with
// the stop signals blocked, as the platform's threads are: SIGINT, SIGTERM
// and SIGHUP then reach a thread that looks at the stop request, never one
// that sits in a read for as long as nothing comes (there a sanitizer, and
// any code that waits in a call the signal does not end, would keep the
// request from being seen).
#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace zmedia::host {

template <typename Function>
std::thread StartHelperThread(Function&& function)
{
    sigset_t stopping, before;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopping, &before);
    // The new thread takes the mask it is born with; this one gets its own
    // back whether or not the thread could be made.
    struct Restore {
        const sigset_t* mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, mask, nullptr); }
    } restore{&before};
    return std::thread(std::forward<Function>(function));
}

}  // namespace zmedia::host
