// Message codes that the application and window services send and answer.
#pragma once

#include "SupportDefs.h"

enum : uint32 {
    // Asks a looper to quit: its QuitRequested hook decides, and a looper
    // that agrees ends its thread and deletes itself there.
    B_QUIT_REQUESTED = 0x5f515251,  // '_QRQ'
    // Sent to a window after its frame moved ("x", "y": new left top, floats).
    B_WINDOW_MOVED = 0x5f574d56,    // '_WMV'
    // Sent to a window after its frame was resized ("width", "height": floats).
    B_WINDOW_RESIZED = 0x5f575253,  // '_WRS'
};
