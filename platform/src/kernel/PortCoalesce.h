// Replacing a message that still waits on a port, for notices where only
// the newest one matters.
#pragma once

#include "OS.h"

namespace zmedia {

// True when the queued message `queued` and the new one `incoming` (both
// of the same code and size) say the same thing about the same subject, so
// that the new one may take the queued one's place.
using SameSubject = bool (*)(const void* queued, const void* incoming);

// Like write_port_etc, except that a message of the same code and size that
// is still queued and is about the same subject is overwritten in place
// instead of a new one being queued: the reader then sees only the newest
// word, in the place of the unread one. Only the run of messages of that
// code and size at the end of the queue is searched, so the newer word
// never moves ahead of a message of another kind. `outReplaced` (may be
// null) tells which happened. Any thread.
B_EXPORT status_t write_port_replacing(port_id port, int32 code, const void* buffer, size_t bufferSize,
                              SameSubject same, uint32 flags, bigtime_t timeout, bool* outReplaced);

}  // namespace zmedia
