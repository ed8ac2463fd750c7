// The monitors' installer program: run as a program, a monitor add-on asks
// whether to install itself and copies its own file into "media/ZMedia"
// below the user's add-on directory. Main thread only.
#pragma once

#include <Application.h>

// The deliverable's application signature ("application/x-vnd...."),
// defined by each deliverable beside ZStateApplicationName, whose name is
// the alert's title.
extern const char ZAppSignature[];

class app : public BApplication {
public:
    app();
    bool QuitRequested() override;
};

// The program's body: 0 once done (installed, declined or failed with a
// line on standard output); exit(-1) when the program cannot learn its own
// file.
int AddOnInstallAppMain();
