// A real-time clock whose performance time runs a given number of times as
// fast as the system clock: --speed for real-time runs.
#pragma once

#include "MediaDefs.h"

class BMediaRoster;

namespace zmedia::host {

// Makes and registers the clock; its node in *outNode. The caller releases
// it through the roster. Host thread.
status_t MakeSpeedClock(BMediaRoster* roster, double speed, media_node* outNode);

}  // namespace zmedia::host
