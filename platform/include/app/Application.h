// The application object: one per process, built with a signature. It is a
// looper; on this system its message loop runs only if Run() is called.
#pragma once

#include "Looper.h"
#include "Roster.h"

class B_EXPORT BApplication : public BLooper {
public:
    // Main thread (the thread that constructs it). A second application
    // object in one process, or a signature that is not "application/...",
    // leaves InitCheck() with B_BAD_VALUE.
    explicit BApplication(const char* signature);
    BApplication(const char* signature, status_t* error);
    ~BApplication() override;

    // Any thread.
    status_t InitCheck() const { return fInit; }
    const char* Signature() const { return fSignature; }
    // Any thread: signature, thread, process, port, launch flags (read from
    // the running file's resources, B_SINGLE_LAUNCH when it has none) and
    // the running file. B_ENTRY_NOT_FOUND when the running file cannot be
    // found out (the process's executable is gone or unreadable).
    status_t GetAppInfo(app_info* info) const;

private:
    char fSignature[B_MIME_TYPE_LENGTH];
    status_t fInit;
    thread_id fMainThread;
};

// The process's application object, or null. Set by the constructor.
extern B_EXPORT BApplication* be_app;
