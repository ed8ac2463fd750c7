// Window kinds, window flags, workspaces and view resizing modes.
#pragma once

#include "SupportDefs.h"

enum window_type {
    B_UNTYPED_WINDOW = 0,
    B_TITLED_WINDOW = 1,
    B_MODAL_WINDOW = 3,
    B_DOCUMENT_WINDOW = 11,
    B_BORDERED_WINDOW = 20,
    B_FLOATING_WINDOW = 21,
};

enum : uint32 {
    B_NOT_MOVABLE = 0x00000001,
    B_NOT_CLOSABLE = 0x00000020,
    B_NOT_ZOOMABLE = 0x00000040,
    B_NOT_MINIMIZABLE = 0x00004000,
    B_NOT_RESIZABLE = 0x00000002,
    B_NOT_H_RESIZABLE = 0x00000004,
    B_NOT_V_RESIZABLE = 0x00000008,
    B_AVOID_FOCUS = 0x00002000,
};

// Workspaces: a bit per workspace; the current one, or all of them. This
// system has one screen area, so every window shows whatever it asks for.
enum : uint32 {
    B_CURRENT_WORKSPACE = 0,
    B_ALL_WORKSPACES = 0xffffffff,
};

// How a view follows its window's size: each edge given stays at its
// distance from the window's edge of that side. Left and right together
// stretch the view; right alone moves it; neither keeps it in place (so do
// left alone and B_FOLLOW_NONE). The same for top and bottom.
enum : uint32 {
    B_FOLLOW_NONE = 0,
    B_FOLLOW_LEFT = 0x1,
    B_FOLLOW_RIGHT = 0x2,
    B_FOLLOW_LEFT_RIGHT = 0x3,
    B_FOLLOW_TOP = 0x4,
    B_FOLLOW_BOTTOM = 0x8,
    B_FOLLOW_TOP_BOTTOM = 0xc,
    B_FOLLOW_ALL_SIDES = 0xf,
    B_FOLLOW_ALL = 0xf,
};

// View flags (none changes what this system draws).
enum : uint32 {
    B_WILL_DRAW = 0x20000000,
    B_FULL_UPDATE_ON_RESIZE = 0x80000000,
};
