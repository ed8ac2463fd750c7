// The display thread: the one thread that calls SDL. Everything else hands
// it work through a queue and wakes it with an SDL user event (pushing
// events is the one SDL call that any thread may make). It tells windows
// what the user did through their ports, never blocking on them.

#include "Display.h"

#include "../app/LooperTable.h"

#include "Message.h"
#include "Surface.h"

#include <SDL.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>

namespace zplatform {

namespace {

// A window as the display thread knows it. It starts dirty, so the loop pass that creates it also
// draws it.
struct ShownWindow {
    SDL_Window* window = nullptr;
    std::shared_ptr<WindowSurface> surface;
    port_id port = -1;
    bool dirty = true;
};

// Public calls only queue work or mark a present; mRun then does it on the display thread. That
// thread alone touches fWindows, which is why the map needs no lock.
class SdlDisplay : public Display {
public:
    bool Start();

    int32 Open(port_id port, std::shared_ptr<WindowSurface> surface, BRect frame,
               const std::string& title, bool closable, bool resizable) override;
    void Close(int32 id) override;
    void SetVisible(int32 id, bool visible) override;
    void Move(int32 id, float x, float y) override;
    void Resize(int32 id, int32 width, int32 height) override;
    void SetTitle(int32 id, const std::string& title) override;
    void Present(int32 id) override;
    int32 Ask(const std::string& title, const std::string& text,
              const std::vector<std::string>& buttons) override;

private:
    // Any thread: queued for the display thread.
    void mPost(std::function<void()> work);
    void mWake();
    // Display thread.
    void mRun(std::promise<bool>* started);
    void mHandle(const SDL_Event& event);
    void mDraw(ShownWindow& shown);
    void mTell(const ShownWindow& shown, uint32 what);
    ShownWindow* mFind(int32 id);
    ShownWindow* mFindSdl(uint32 sdlID);

    std::mutex fLock;
    std::deque<std::function<void()>> fWork;
    // True from a Present's wake event until the loop next collects its queues. Further presents
    // in that time push no event of their own.
    std::atomic<bool> fWakePending{false};
    // Set before Start is answered, so callers that get the display after Start find it ready.
    uint32 fWakeEvent = 0;
    std::atomic<int32> fNextID{1};

    // Display thread only.
    std::map<int32, ShownWindow> fWindows;
    std::map<int32, bool> fPresentRequested;  // under fLock
};

// Blocks until mRun knows whether there is a usable display. The promise lives on this stack, so
// mRun must not touch `started` after setting it.
bool SdlDisplay::Start()
{
    std::promise<bool> started;
    std::future<bool> result = started.get_future();
    std::thread([this, &started] { mRun(&started); }).detach();
    return result.get();
}

void SdlDisplay::mRun(std::promise<bool>* started)
{
    pthread_setname_np(pthread_self(), "display");
    // The host handles its own signals; SDL must not take SIGINT.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // Plain window surfaces: the first picture shows in a millisecond
    // instead of after a renderer starts.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    // An X display that cannot be reached sends SDL on to its Wayland
    // driver, whose library prints an "error:" line of its own about
    // XDG_RUNTIME_DIR while the run goes on well off-screen. Without a
    // Wayland display there is no point trying it.
    auto set = [](const char* name) {
        const char* value = getenv(name);
        return value != nullptr && value[0] != '\0';
    };
    if (set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("SDL_VIDEODRIVER"))
        SDL_SetHint("SDL_VIDEODRIVER", "x11");
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        fprintf(stderr, "zplatform: no display (%s); windows stay off-screen\n", SDL_GetError());
        // What the drivers it tried set up goes too.
        SDL_Quit();
        started->set_value(false);
        return;
    }
    // Only a window system counts; SDL's stand-ins (off-screen, dummy, a
    // console's frame buffer) would hide the windows where nobody sees them.
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver == nullptr || (strcmp(driver, "x11") != 0 && strcmp(driver, "wayland") != 0)) {
        fprintf(stderr, "zplatform: no display (only the \"%s\" video driver); windows stay off-screen\n",
                driver ? driver : "?");
        SDL_Quit();
        started->set_value(false);
        return;
    }
    fWakeEvent = SDL_RegisterEvents(1);
    started->set_value(true);

    for (;;) {
        SDL_Event event;
        if (SDL_WaitEventTimeout(&event, 250)) {
            mHandle(event);
            while (SDL_PollEvent(&event))
                mHandle(event);
        }
        std::deque<std::function<void()>> work;
        std::map<int32, bool> presents;
        {
            std::lock_guard<std::mutex> guard(fLock);
            work.swap(fWork);
            presents.swap(fPresentRequested);
            fWakePending = false;
        }
        for (auto& job : work)
            job();
        for (auto& [id, ignored] : presents) {
            if (ShownWindow* shown = mFind(id))
                shown->dirty = true;
        }
        for (auto& [id, shown] : fWindows) {
            if (shown.dirty)
                mDraw(shown);
        }
    }
}

void SdlDisplay::mWake()
{
    if (fWakePending.exchange(true))
        return;
    SDL_Event event;
    SDL_zero(event);
    event.type = fWakeEvent;
    SDL_PushEvent(&event);
}

void SdlDisplay::mPost(std::function<void()> work)
{
    {
        std::lock_guard<std::mutex> guard(fLock);
        fWork.push_back(std::move(work));
    }
    // A job always wakes the thread, whatever presents are pending.
    SDL_Event event;
    SDL_zero(event);
    event.type = fWakeEvent;
    SDL_PushEvent(&event);
}

// Null for a window that was closed or could not be created; the queued jobs then do nothing. The
// pointer holds until that entry is erased.
ShownWindow* SdlDisplay::mFind(int32 id)
{
    auto it = fWindows.find(id);
    return it == fWindows.end() ? nullptr : &it->second;
}

ShownWindow* SdlDisplay::mFindSdl(uint32 sdlID)
{
    for (auto& [id, shown] : fWindows) {
        if (SDL_GetWindowID(shown.window) == sdlID)
            return &shown;
    }
    return nullptr;
}

void SdlDisplay::mDraw(ShownWindow& shown)
{
    // Cleared first, so a window without a drawable surface is not tried again on each pass.
    shown.dirty = false;
    // Fetched anew for each draw, because SDL invalidates a window's surface when the window is
    // resized.
    SDL_Surface* target = SDL_GetWindowSurface(shown.window);
    if (target == nullptr)
        return;
    std::lock_guard<std::mutex> guard(shown.surface->lock);
    // The two sizes can differ while a resize is on its way. With a surface 640 wide and a window
    // 800 wide, 640 columns are copied and the other 160 keep the zeros written below.
    const int32 width = std::min(shown.surface->width, target->w);
    const int32 height = std::min(shown.surface->height, target->h);
    if (SDL_MUSTLOCK(target))
        SDL_LockSurface(target);
    SDL_memset(target->pixels, 0, (size_t)target->pitch * target->h);
    if (width > 0 && height > 0) {
        // Our bytes are B, G, R, A: ARGB8888 words on this machine.
        SDL_ConvertPixels(width, height, SDL_PIXELFORMAT_ARGB8888, shown.surface->pixels.data(),
                          shown.surface->width * 4, target->format->format, target->pixels,
                          target->pitch);
    }
    if (SDL_MUSTLOCK(target))
        SDL_UnlockSurface(target);
    SDL_UpdateWindowSurface(shown.window);
}

// The window's frame as the window system has it now, to its looper.
void SdlDisplay::mTell(const ShownWindow& shown, uint32 what)
{
    BMessage* message = new BMessage(what);
    if (what == kDisplayFrame) {
        int x, y, w, h;
        SDL_GetWindowPosition(shown.window, &x, &y);
        SDL_GetWindowSize(shown.window, &w, &h);
        message->AddFloat("x", (float)x);
        message->AddFloat("y", (float)y);
        // Back to inclusive edges, the reverse of PixelSpan: a window 100 pixels wide reports 99.
        message->AddFloat("width", (float)(w - 1));
        message->AddFloat("height", (float)(h - 1));
    }
    // Never waits: a full or gone port drops it.
    PostToLooperPort(shown.port, message, 0);
}

void SdlDisplay::mHandle(const SDL_Event& event)
{
    // The wake events end here too. Their only task is to end the wait in mRun.
    if (event.type != SDL_WINDOWEVENT)
        return;
    // Events can still be queued for a window that has been destroyed; they find no entry and are
    // dropped.
    ShownWindow* shown = mFindSdl(event.window.windowID);
    if (shown == nullptr)
        return;
    switch (event.window.event) {
        case SDL_WINDOWEVENT_MOVED:
        case SDL_WINDOWEVENT_RESIZED:
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            mTell(*shown, kDisplayFrame);
            shown->dirty = true;
            break;
        case SDL_WINDOWEVENT_CLOSE:
            // Only passes the click on. The window stays until Close is called for its id.
            mTell(*shown, kDisplayClose);
            break;
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_SHOWN:
            shown->dirty = true;
            break;
        default:
            break;
    }
}

// Returns the id before the window exists. Later calls with that id queue up behind this job, so
// they find the window if its creation succeeded.
int32 SdlDisplay::Open(port_id port, std::shared_ptr<WindowSurface> surface, BRect frame,
                       const std::string& title, bool closable, bool resizable)
{
    int32 id = fNextID++;
    int32 width, height;
    {
        // The size comes from the surface, not from `frame`, and is read under its lock on the
        // caller's thread; the job uses these copies.
        std::lock_guard<std::mutex> guard(surface->lock);
        width = surface->width;
        height = surface->height;
    }
    mPost([this, id, port, surface, frame, title, resizable, width, height] {
        Uint32 flags = SDL_WINDOW_SHOWN | (resizable ? SDL_WINDOW_RESIZABLE : 0);
        SDL_Window* window = SDL_CreateWindow(title.c_str(), (int)frame.left, (int)frame.top, width,
                                              height, flags);
        if (window == nullptr) {
            fprintf(stderr, "zplatform: cannot open window \"%s\": %s\n", title.c_str(), SDL_GetError());
            return;
        }
        ShownWindow& shown = fWindows[id];
        shown.window = window;
        shown.surface = surface;
        shown.port = port;
        shown.dirty = true;
    });
    // Closability is the window's own business: the display passes every
    // close click on and the looper ignores those of B_NOT_CLOSABLE.
    (void)closable;
    return id;
}

void SdlDisplay::Close(int32 id)
{
    mPost([this, id] {
        if (ShownWindow* shown = mFind(id)) {
            // Destroyed before the erase, since `shown` points into the map entry that the erase
            // frees.
            SDL_DestroyWindow(shown->window);
            fWindows.erase(id);
        }
    });
}

void SdlDisplay::SetVisible(int32 id, bool visible)
{
    mPost([this, id, visible] {
        if (ShownWindow* shown = mFind(id)) {
            if (visible)
                SDL_ShowWindow(shown->window);
            else
                SDL_HideWindow(shown->window);
        }
    });
}

void SdlDisplay::Move(int32 id, float x, float y)
{
    mPost([this, id, x, y] {
        if (ShownWindow* shown = mFind(id))
            SDL_SetWindowPosition(shown->window, (int)x, (int)y);
    });
}

void SdlDisplay::Resize(int32 id, int32 width, int32 height)
{
    mPost([this, id, width, height] {
        if (ShownWindow* shown = mFind(id)) {
            SDL_SetWindowSize(shown->window, width, height);
            shown->dirty = true;
        }
    });
}

void SdlDisplay::SetTitle(int32 id, const std::string& title)
{
    mPost([this, id, title] {
        if (ShownWindow* shown = mFind(id))
            SDL_SetWindowTitle(shown->window, title.c_str());
    });
}

// Repeated calls before the loop collects them merge into one entry per id, so ten quick presents
// cause one redraw.
void SdlDisplay::Present(int32 id)
{
    {
        std::lock_guard<std::mutex> guard(fLock);
        fPresentRequested[id] = true;
    }
    mWake();
}

// Must not run on the display thread, which would wait for a job that only it can do.
int32 SdlDisplay::Ask(const std::string& title, const std::string& text,
                      const std::vector<std::string>& buttons)
{
    std::promise<int32> answer;
    std::future<int32> result = answer.get_future();
    // Capturing by reference works here because the caller stays blocked in result.get() until the
    // job has answered, which keeps the strings, buttons and promise alive.
    mPost([&] {
        std::vector<SDL_MessageBoxButtonData> data(buttons.size());
        for (size_t i = 0; i < buttons.size(); i++) {
            // The button id is the index, so `pressed` can be returned as it is.
            data[i].buttonid = (int)i;
            data[i].text = buttons[i].c_str();
            data[i].flags = 0;
            // Return picks the first button and Escape the last; a single button gets both flags.
            if (i == 0)
                data[i].flags |= SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT;
            if (i + 1 == buttons.size())
                data[i].flags |= SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT;
        }
        SDL_MessageBoxData box;
        SDL_zero(box);
        box.flags = SDL_MESSAGEBOX_INFORMATION | SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT;
        box.title = title.c_str();
        box.message = text.c_str();
        box.numbuttons = (int)data.size();
        box.buttons = data.data();
        int pressed = -1;
        if (SDL_ShowMessageBox(&box, &pressed) != 0) {
            fprintf(stderr, "zplatform: no dialog box (%s); asking on the terminal\n", SDL_GetError());
            answer.set_value(-1);  // the caller asks on the terminal instead
            return;
        }
        // Closed without a button: the last one, as on the terminal.
        answer.set_value(pressed >= 0 && pressed < (int)data.size() ? pressed : (int32)data.size() - 1);
    });
    return result.get();
}

}  // namespace

// On success the object is kept for good, as its detached thread loops without end. On failure
// mRun is done with it, and null makes callers work without a display.
Display* OpenSdlDisplay()
{
    auto* display = new SdlDisplay;
    if (!display->Start()) {
        delete display;
        return nullptr;
    }
    return display;
}

}  // namespace zplatform
