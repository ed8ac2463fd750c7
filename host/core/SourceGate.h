// What paces the host's source from outside (scheduled changes, a stop
// request): the source asks it before each buffer.
#pragma once

#include "SupportDefs.h"

#include <functional>

namespace zmedia::host {

class SourceGate {
public:
    virtual ~SourceGate() = default;
    // Source's control thread: how many of `want` frames from `frame` on
    // it may produce now. 0: not yet, and the source waits, without asking
    // again, until the gate calls its wake; -1: the run was asked to end,
    // send nothing more. Never blocks: one thread may turn every node.
    virtual int64 Admit(int64 frame, int64 want) = 0;
    // Host thread, before the start: what the gate calls (any thread) once
    // a source it told "not yet" may go on, and when the run is to end.
    virtual void SetWake(std::function<void()> wake) = 0;
};

}  // namespace zmedia::host
