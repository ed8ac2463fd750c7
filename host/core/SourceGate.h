// What paces the host's source from outside (scheduled changes, a stop
// request): the source asks it before each buffer.
#pragma once

#include "SupportDefs.h"

namespace zmedia::host {

class SourceGate {
public:
    virtual ~SourceGate() = default;
    // Source's control thread: how many of `want` frames from `frame` on
    // it may produce now. 0: not yet, ask again soon (it may block the
    // caller briefly); -1: the run was asked to end, send nothing more.
    virtual int64 Admit(int64 frame, int64 want) = 0;
};

}  // namespace zmedia::host
