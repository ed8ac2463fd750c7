// SDL is loaded when the first window or dialog needs it, not when a
// program starts: its libraries (X11, Wayland, the sound servers' clients)
// cost more to map and relocate than a short file run takes, and most runs
// show no window. The platform's calls to SDL land on these forwarders,
// which open the library once and call through to it. Without the library
// SDL_Init fails with the loader's reason, and no other call is reached.

// The forwarders stay inside the platform library: nothing else resolves
// SDL's names to them.
#define DECLSPEC __attribute__((visibility("hidden")))
#include <SDL.h>

#include <dlfcn.h>

#include <cstring>
#include <mutex>

namespace {

void* Library()
{
    static void* handle = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    return handle;
}

const char* LoadError()
{
    static std::once_flag once;
    static char text[512] = "cannot load SDL";
    std::call_once(once, [] {
        if (Library() == nullptr) {
            const char* why = dlerror();
            snprintf(text, sizeof text, "cannot load SDL: %s", why != nullptr ? why : "unknown reason");
        }
    });
    return text;
}

template <typename Function>
Function Resolve(const char* name)
{
    void* handle = Library();
    return handle != nullptr ? reinterpret_cast<Function>(dlsym(handle, name)) : nullptr;
}

}  // namespace

#define ZSDL_FORWARD(result, name, parameters, arguments, fallback)   \
    extern "C" result SDLCALL name parameters                          \
    {                                                                  \
        using Function = result(SDLCALL*) parameters;                  \
        static const Function real = Resolve<Function>(#name);         \
        if (real == nullptr)                                           \
            return fallback;                                           \
        return real arguments;                                         \
    }

#define ZSDL_FORWARD_VOID(name, parameters, arguments)                 \
    extern "C" void SDLCALL name parameters                            \
    {                                                                  \
        using Function = void(SDLCALL*) parameters;                    \
        static const Function real = Resolve<Function>(#name);         \
        if (real != nullptr)                                           \
            real arguments;                                            \
    }

ZSDL_FORWARD(int, SDL_Init, (Uint32 flags), (flags), -1)
ZSDL_FORWARD_VOID(SDL_Quit, (void), ())
ZSDL_FORWARD(const char*, SDL_GetError, (void), (), LoadError())
ZSDL_FORWARD(SDL_bool, SDL_SetHint, (const char* name, const char* value), (name, value), SDL_FALSE)
ZSDL_FORWARD(const char*, SDL_GetCurrentVideoDriver, (void), (), nullptr)
ZSDL_FORWARD(SDL_Window*, SDL_CreateWindow, (const char* title, int x, int y, int w, int h, Uint32 flags),
             (title, x, y, w, h, flags), nullptr)
ZSDL_FORWARD_VOID(SDL_DestroyWindow, (SDL_Window * window), (window))
ZSDL_FORWARD(Uint32, SDL_GetWindowID, (SDL_Window * window), (window), 0)
ZSDL_FORWARD_VOID(SDL_GetWindowPosition, (SDL_Window * window, int* x, int* y), (window, x, y))
ZSDL_FORWARD_VOID(SDL_SetWindowPosition, (SDL_Window * window, int x, int y), (window, x, y))
ZSDL_FORWARD_VOID(SDL_GetWindowSize, (SDL_Window * window, int* w, int* h), (window, w, h))
ZSDL_FORWARD_VOID(SDL_SetWindowSize, (SDL_Window * window, int w, int h), (window, w, h))
ZSDL_FORWARD_VOID(SDL_SetWindowTitle, (SDL_Window * window, const char* title), (window, title))
ZSDL_FORWARD_VOID(SDL_ShowWindow, (SDL_Window * window), (window))
ZSDL_FORWARD_VOID(SDL_HideWindow, (SDL_Window * window), (window))
ZSDL_FORWARD(SDL_Surface*, SDL_GetWindowSurface, (SDL_Window * window), (window), nullptr)
ZSDL_FORWARD(int, SDL_UpdateWindowSurface, (SDL_Window * window), (window), -1)
ZSDL_FORWARD(int, SDL_LockSurface, (SDL_Surface * surface), (surface), -1)
ZSDL_FORWARD_VOID(SDL_UnlockSurface, (SDL_Surface * surface), (surface))
ZSDL_FORWARD(int, SDL_ConvertPixels,
             (int width, int height, Uint32 sourceFormat, const void* source, int sourcePitch, Uint32 targetFormat,
              void* target, int targetPitch),
             (width, height, sourceFormat, source, sourcePitch, targetFormat, target, targetPitch), -1)
ZSDL_FORWARD(int, SDL_PollEvent, (SDL_Event * event), (event), 0)
ZSDL_FORWARD(int, SDL_PushEvent, (SDL_Event * event), (event), -1)
ZSDL_FORWARD(int, SDL_WaitEventTimeout, (SDL_Event * event, int timeout), (event, timeout), 0)
ZSDL_FORWARD(Uint32, SDL_RegisterEvents, (int count), (count), Uint32(-1))
ZSDL_FORWARD(int, SDL_ShowMessageBox, (const SDL_MessageBoxData* data, int* button), (data, button), -1)

// SDL_zero and friends expand to it; it needs no library.
extern "C" void* SDLCALL SDL_memset(void* target, int value, size_t length)
{
    return memset(target, value, length);
}
