// A word to whoever serves a port without reading it from a thread of its
// own: the scheduler that turns several loopers on one thread sleeps on one
// wake-up for all of their ports.
#pragma once

#include "OS.h"

namespace zmedia {

using port_listener = void (*)(void* cookie);

// `listener` is called, outside the port's lock, after every message
// written to `port`, on the writing thread; null stops it. The cookie must
// outlive every write that may still be under way when the listener is
// taken away. Any thread.
B_EXPORT status_t set_port_listener(port_id port, port_listener listener, void* cookie);

}  // namespace zmedia
