// Preloaded into zmedia by the JACK tests, it stands for code that prints
// as a library may:
// - once main has returned, it writes a line through std::cout. It
//   includes no <iostream>, so the standard streams are made by whatever
//   makes them first in zmedia, as they are without it;
// - it keeps the `stdout` of the moment libjack is opened (during a run)
//   and writes through it at exit too.
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <ostream>

namespace std {
extern ostream cout;
}

namespace {

FILE* gHeld = nullptr;

}  // namespace

extern "C" void* dlopen(const char* file, int mode)
{
    using Open = void* (*)(const char*, int);
    static Open next = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dlopen"));
    if (file != nullptr && strstr(file, "libjack") != nullptr && gHeld == nullptr)
        gHeld = stdout;
    return next(file, mode);
}

__attribute__((destructor)) static void WriteAtExit()
{
    if (gHeld != nullptr) {
        fputs("held stdout at exit\n", gHeld);
        fflush(gHeld);
    }
    std::cout << "std::cout at exit" << std::endl;
}
