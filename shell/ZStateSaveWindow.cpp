// The settings folder and file are made with mkdir -p and touch, each path
// one argument of a program started without a command interpreter, so that
// no character of a path can change what runs.

#include "ZStateSaveWindow.h"

#include <Entry.h>
#include <FindDirectory.h>
#include <Message.h>
#include <Path.h>
#include <Process.h>

#include <cstdio>
#include <cstring>

// Keeps a window's frame between runs as one attribute of a settings file. ZStateFile opens the
// file's node once and owns it, and every failure on that path leaves the node null, which Put and
// Get check first. The window's constructor passes its requested frame to Get as the default, so
// that a first run opens where the caller asked, and its destructor hands the final frame to Put.
ZStateFile::ZStateFile(const char* fileName, const char* applicationName) : mNode(nullptr)
{
    BPath path;
    if (find_directory(B_USER_SETTINGS_DIRECTORY, &path, true) != B_OK)
        return;
    path.Append(applicationName);
    if (!BEntry(path.Path()).Exists()) {
        if (zplatform::RunCommand({"mkdir", "-p", "--", path.Path()}) != 0)
            printf("ZStateSaveWindow: Cannot create settings directory %s.\n", path.Path());
    }
    path.Append(fileName);
    if (!BEntry(path.Path()).Exists()) {
        if (zplatform::RunCommand({"touch", "--", path.Path()}) != 0)
            printf("ZStateSaveWindow: Cannot create settings file %s.\n", path.Path());
    }
    // Reached even when mkdir or touch failed, since those only print. InitCheck decides whether
    // there is a usable node.
    BNode* node = new BNode(path.Path());
    status_t result = node->InitCheck();
    if (result != B_OK) {
        printf("ZStateSaveWindow: Cannot save state in %s: %s\n", path.Path(), strerror(result));
        delete node;
        return;
    }
    mNode = node;
}

ZStateFile::~ZStateFile()
{
    delete mNode;
}

namespace {

// Shifting the word instead of copying it keeps the stored order independent of the host: 1.0f is
// 0x3F800000 and is stored as 00 00 80 3F.
void PutFloat(uint8* at, float value)
{
    uint32 word;
    memcpy(&word, &value, 4);
    for (int i = 0; i < 4; i++)
        at[i] = uint8(word >> (8 * i));
}

float GetFloat(const uint8* at)
{
    uint32 word = 0;
    for (int i = 0; i < 4; i++)
        word |= uint32(at[i]) << (8 * i);
    float value;
    memcpy(&value, &word, 4);
    return value;
}

}  // namespace

status_t ZState<BRect>::Put(BRect value)
{
    BNode* node = mFile.Node();
    if (node == nullptr)
        return B_ERROR;
    uint8 bytes[16];
    PutFloat(bytes + 0, value.left);
    PutFloat(bytes + 4, value.top);
    PutFloat(bytes + 8, value.right);
    PutFloat(bytes + 12, value.bottom);
    // An error code from WriteAttr is negative, so this one comparison catches both errors and
    // short writes.
    return node->WriteAttr(mName.c_str(), mType, 0, bytes, sizeof bytes) == 16 ? B_OK : B_ERROR;
}

BRect ZState<BRect>::Get(BRect defaultValue)
{
    BNode* node = mFile.Node();
    if (node == nullptr)
        return defaultValue;
    uint8 bytes[16];
    if (node->ReadAttr(mName.c_str(), mType, 0, bytes, sizeof bytes) != 16)
        return defaultValue;
    return BRect(GetFloat(bytes + 0), GetFloat(bytes + 4), GetFloat(bytes + 8), GetFloat(bytes + 12));
}

ZStateSaveWindow::ZStateSaveWindow(BRect frame, const char* title, window_type type, uint32 flags,
                                   uint32 workspaces)
    : BWindow(frame, title, type, flags, workspaces),
      mState(title, B_RECT_TYPE, "WindowStates", ZStateApplicationName)
{
    BRect r = mState.Get(frame);
    MoveTo(r.left, r.top);
    // A BRect's width is right minus left: 100 to 499 gives 399, the measure ResizeTo takes.
    ResizeTo(r.right - r.left, r.bottom - r.top);
}

ZStateSaveWindow::~ZStateSaveWindow()
{
    // Runs before mState and the BWindow base are destroyed, so the node is still open and Frame()
    // still answers.
    mState.Put(Frame());
}

void ZStateSaveWindow::FrameMoved(BPoint newPosition) {}

void ZStateSaveWindow::FrameResized(float newWidth, float newHeight) {}
