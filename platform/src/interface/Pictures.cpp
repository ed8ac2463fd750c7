// The table of live windows' surfaces and the closing hook.

#include "Display.h"
#include "Surface.h"
#include "WindowPictures.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace zplatform {

namespace {

// Keeps the list of registered window surfaces and makes copies of their pictures, and holds the
// one hook that is called with a closing window's picture. The list and the hook have a lock each,
// and each surface has its own. Where the list's lock and a surface's are both held, the list's is
// taken first.
struct Registry {
    std::mutex lock;
    std::vector<std::shared_ptr<WindowSurface>> surfaces;
    uint64 next = 0;
};

Registry& Surfaces()
{
    // Never deleted, so threads still running while the process exits find it intact.
    static Registry* registry = new Registry;
    return *registry;
}

struct Hook {
    std::mutex lock;  // held while the hook runs
    void (*hook)(const WindowPicture&, void*) = nullptr;
    void* cookie = nullptr;
};

Hook& ClosingHook()
{
    static Hook* hook = new Hook;
    return *hook;
}

}  // namespace

int32 PixelSpan(float extent)
{
    // Negated so that NaN lands here too, along with negative extents.
    if (!(extent >= 0))
        return 1;
    // Larger than any screen: the picture of such a window would be
    // gigabytes. Its left top part is kept.
    if (extent >= kMaxPictureSide - 1)
        return kMaxPictureSide;
    // Both edges count: an extent of 99 spans 100 pixels, and so does 99.7.
    return int32(extent) + 1;
}

BRect FiniteFrame(BRect frame)
{
    if (!std::isfinite(frame.left))
        frame.left = 0;
    if (!std::isfinite(frame.top))
        frame.top = 0;
    // Needs the left edge already made finite; the extent then becomes 0.
    if (!std::isfinite(frame.right))
        frame.right = frame.left;
    if (!std::isfinite(frame.bottom))
        frame.bottom = frame.top;
    return frame;
}

// Takes no lock itself: the caller must hold the surface's, since Picture reads the same fields
// under it.
void WindowSurface::Resize(int32 newWidth, int32 newHeight)
{
    if (newWidth == width && newHeight == height)
        return;
    std::vector<uint8> resized((size_t)newWidth * newHeight * 4, 0);
    int32 keepWidth = std::min(width, newWidth);
    int32 keepHeight = std::min(height, newHeight);
    // Row by row because the stride changes: going from 4 to 6 pixels wide, row 1 moves from byte
    // 16 to byte 24.
    for (int32 row = 0; row < keepHeight; row++) {
        memcpy(resized.data() + (size_t)row * newWidth * 4, pixels.data() + (size_t)row * width * 4,
               (size_t)keepWidth * 4);
    }
    pixels.swap(resized);
    width = newWidth;
    height = newHeight;
}

WindowPicture WindowSurface::Picture()
{
    std::lock_guard<std::mutex> guard(lock);
    WindowPicture picture;
    picture.title = title;
    picture.width = width;
    picture.height = height;
    picture.pixels = pixels;
    picture.maker = maker;
    return picture;
}

void AddSurface(const std::shared_ptr<WindowSurface>& surface)
{
    Registry& r = Surfaces();
    std::lock_guard<std::mutex> guard(r.lock);
    {
        std::lock_guard<std::mutex> surfaceGuard(surface->lock);
        // Counts up only, so a removed surface's number is not handed out again.
        surface->order = r.next++;
    }
    r.surfaces.push_back(surface);
}

void RemoveSurface(const WindowSurface* surface)
{
    Registry& r = Surfaces();
    std::lock_guard<std::mutex> guard(r.lock);
    r.surfaces.erase(std::remove_if(r.surfaces.begin(), r.surfaces.end(),
                                    [&](const auto& s) { return s.get() == surface; }),
                     r.surfaces.end());
}

void CallClosingHook(const WindowPicture& picture)
{
    Hook& h = ClosingHook();
    // Held through the call, so SetWindowClosingHook returns only once a running hook is done with
    // its cookie. The hook itself must not call either function.
    std::lock_guard<std::mutex> guard(h.lock);
    if (h.hook)
        h.hook(picture, h.cookie);
}

std::vector<WindowPicture> SnapshotWindows()
{
    std::vector<std::shared_ptr<WindowSurface>> live;
    {
        Registry& r = Surfaces();
        std::lock_guard<std::mutex> guard(r.lock);
        // The copied pointers keep surfaces alive, so the pixels can be copied without holding up
        // AddSurface and RemoveSurface.
        live = r.surfaces;
    }
    std::vector<WindowPicture> pictures;
    pictures.reserve(live.size());
    for (const auto& surface : live)
        pictures.push_back(surface->Picture());
    return pictures;
}

void SetWindowClosingHook(void (*hook)(const WindowPicture&, void* cookie), void* cookie)
{
    Hook& h = ClosingHook();
    std::lock_guard<std::mutex> guard(h.lock);
    h.hook = hook;
    h.cookie = hook ? cookie : nullptr;
}

bool WindowsOnDisplay()
{
    return Display::Get() != nullptr;
}

}  // namespace zplatform
