// What the platform knows about a running application.
#pragma once

#include "Entry.h"
#include "OS.h"

#define B_MIME_TYPE_LENGTH 256

struct app_info {
    app_info();
    ~app_info();

    thread_id thread;  // the thread that made the BApplication
    team_id team;      // the process id
    port_id port;      // the application looper's port
    uint32 flags;      // launch flags (B_SINGLE_LAUNCH ...)
    entry_ref ref;     // the running file: the program, or the add-on file run as a program
    char signature[B_MIME_TYPE_LENGTH];
};
