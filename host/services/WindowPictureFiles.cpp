/*
 * Writes the pictures of a run's windows as PNG files and keeps count of what was written and what
 * failed. A saver is used in order: Prepare checks the library and the folder, Start registers the
 * saver for the closing hook, SaveEvery and SaveAll take pictures of live windows, and Finish ends
 * it all. Pictures reach mSave from the numbering thread, from SaveAll and from the closing hook,
 * so the results are kept under fLock. The list of live savers is shared by the process and has a
 * lock of its own, which the hook takes before fLock.
 */
#include "services/WindowPictureFiles.h"

#include "core/HelperThread.h"

#include "elements/HostElements.h"
#include "elements/LazyLibraries.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>
#include <vector>

namespace zmedia::host {

namespace {

// mkdir -p without a shell; the folders it made go to *made, outermost
// first.
bool MakeDirectories(const std::string& path, std::vector<std::string>* made, std::string* error)
{
    std::string partial;
    size_t at = 0;
    // Each pass takes a longer prefix: "/a/b" gives "", "/a" and "/a/b". The empty one before a
    // leading slash is skipped, and at passes the end after the last part.
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        partial = path.substr(0, slash);
        at = slash + 1;
        if (partial.empty())
            continue;
        struct stat status;
        if (stat(partial.c_str(), &status) == 0) {
            if (!S_ISDIR(status.st_mode)) {
                *error = "--png-dir '" + path + "': '" + partial + "' is not a directory";
                return false;
            }
            continue;
        }
        if (mkdir(partial.c_str(), 0777) != 0) {
            // Something else may have made the folder between stat and mkdir. It is not added to
            // made, so Prepare will not remove what it did not create.
            if (errno == EEXIST)
                continue;
            *error = "--png-dir '" + path + "': cannot create '" + partial + "': " + strerror(errno);
            return false;
        }
        made->push_back(partial);
    }
    return true;
}

// A page's worth in a file of its own, then gone again: a folder that takes
// it is writable and not full (a picture is larger, so a folder that fills
// later loses pictures all the same; that is reported at the end).
bool ProbeDirectory(const std::string& path, std::string* error)
{
    std::string pattern = path + "/.zmedia-probe-XXXXXX";
    // mkstemp writes the chosen name over the X's, so it needs a writable buffer with its own
    // terminator.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        *error = "--png-dir '" + path + "': cannot write there: " + strerror(errno);
        return false;
    }
    const std::vector<char> page(4096, 0);
    size_t done = 0;
    int why = 0;
    while (done < page.size()) {
        const ssize_t n = write(fd, page.data() + done, page.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that takes nothing sets no errno, so it is reported as a full disk.
            why = n < 0 ? errno : ENOSPC;
            break;
        }
        done += size_t(n);
    }
    // Some file systems report a failed write only at close; an earlier cause is kept, as it came
    // first.
    if (close(fd) != 0 && why == 0)
        why = errno;
    unlink(name.data());
    if (why != 0) {
        *error = "--png-dir '" + path + "': cannot write there: " + strerror(why);
        return false;
    }
    return true;
}

}  // namespace

// Control bytes and '/' are replaced one for one, so "L/R" becomes "L_R". An empty title gives
// "_", and ".x" gives "_.x", which is not a hidden file. The cast to unsigned keeps bytes above
// 127, and so UTF-8 titles, as they are.
std::string PictureFileName(const std::string& title)
{
    std::string name = title;
    for (char& c : name) {
        if (c == '/' || static_cast<unsigned char>(c) < 32 || c == 127)
            c = '_';
    }
    if (name.empty() || name[0] == '.')
        name = "_" + name;
    return name;
}

std::string FewPaintedHint(const std::vector<std::pair<std::string, std::pair<int64, int64>>>& counts)
{
    std::string few;
    for (const auto& [label, count] : counts) {
        const int64 all = count.first + count.second;
        // Painted 4 and unpainted 6 is listed, since 4 * 2 < 10; 5 and 5 is not.
        if (all > 0 && count.first * 2 < all) {
            few += (few.empty() ? "" : ", ") + label + " painted " + std::to_string(count.first) + " of " +
                   std::to_string(all);
        }
    }
    if (few.empty())
        return {};
    const char* picture = nullptr;
    for (const ElementDeclaration& declaration : HostElements()) {
        // The element is found by its factory function, so the hint shows the name it is declared
        // under; if it is not declared, there is no hint.
        if (declaration.make == MakePictureElement)
            picture = declaration.name;
    }
    if (picture == nullptr)
        return {};
    return std::string("pictures: a monitor paints only the spectra that find its picture free (") + few +
           "); for a picture of every spectrum end the pipeline with '" + picture +
           " location=FILE.png', or run 'zmedia " + picture + " IN FILE.png'";
}

bool WritePicturePng(const zplatform::WindowPicture& picture, const std::string& path, std::string* error)
{
    // The size test guards the loop below, which reads four bytes for each pixel.
    if (picture.width <= 0 || picture.height <= 0 ||
        picture.pixels.size() < size_t(picture.width) * size_t(picture.height) * 4) {
        *error = "cannot write '" + path + "': the window has no picture";
        return false;
    }
    // The monitors leave alpha at 0: the picture is opaque, so it goes out
    // without the alpha byte.
    std::vector<uint8> rgb(size_t(picture.width) * size_t(picture.height) * 3);
    for (size_t p = 0, n = size_t(picture.width) * size_t(picture.height); p < n; p++) {
        // The source bytes are in the order blue, green, red, alpha, and PNG wants red first:
        // pixel 1 is read from bytes 6, 5 and 4 and goes to bytes 3, 4 and 5.
        rgb[p * 3] = picture.pixels[p * 4 + 2];
        rgb[p * 3 + 1] = picture.pixels[p * 4 + 1];
        rgb[p * 3 + 2] = picture.pixels[p * 4];
    }
    std::string why;
    // The library is loaded on demand, so this must succeed before the first png call.
    if (!LoadPngLibrary(&why)) {
        *error = "cannot write '" + path + "': " + why;
        return false;
    }
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(picture.width);
    image.height = png_uint_32(picture.height);
    image.format = PNG_FORMAT_RGB;

    const std::string temporary = path + ".zmedia-partial";
    // The stride is the length of a row in bytes, width * 3, because the rows in rgb have no
    // padding. On failure the reason is in image.message.
    if (!png_image_write_to_file(&image, temporary.c_str(), 0, rgb.data(), png_int_32(picture.width) * 3,
                                 nullptr)) {
        *error = "cannot write '" + path + "': " + image.message;
        unlink(temporary.c_str());
        return false;
    }
    // Both names are in the same folder, so rename replaces an older picture in one step, and a
    // failed attempt leaves that one in place.
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        *error = "cannot write '" + path + "': " + strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// The library is tried before the folder is touched. fDirectory is set only on success, and Start
// does nothing while it is empty, so a failed Prepare leaves the saver inactive.
bool WindowPictureSaver::Prepare(const std::string& directory, std::string* error)
{
    std::string why;
    if (!LoadPngLibrary(&why)) {
        *error = "cannot save pictures in '" + directory + "': " + why;
        return false;
    }
    // A refused folder leaves nothing behind, not even the folders made
    // for it.
    std::vector<std::string> made;
    if (!MakeDirectories(directory, &made, error) || !ProbeDirectory(directory, error)) {
        // Innermost first, because rmdir removes only empty folders: with "a" and "a/b" made,
        // "a/b" has to go before "a".
        for (auto folder = made.rbegin(); folder != made.rend(); ++folder)
            rmdir(folder->c_str());
        return false;
    }
    fDirectory = directory;
    return true;
}

namespace {

// The platform calls one closing hook for the process: it hands each
// picture to the saver of the run whose node made the window. Installed
// once and left: savers come and go under the lock, never while the hook
// runs one of them.
struct Savers {
    std::mutex lock;
    std::vector<WindowPictureSaver*> live;
    std::once_flag hooked;
};

Savers& AllSavers()
{
    static Savers* savers = new Savers;  // outlives every window's thread
    return *savers;
}

}  // namespace

void WindowPictureSaver::Start(std::set<const void*> makers)
{
    if (fHooked || fDirectory.empty())
        return;
    // Set before the saver joins the list: from then on the hook may read fMakers on a window's
    // thread.
    fMakers = std::move(makers);
    Savers& savers = AllSavers();
    std::call_once(savers.hooked, [] { zplatform::SetWindowClosingHook(&WindowPictureSaver::stClosing, nullptr); });
    std::lock_guard<std::mutex> lock(savers.lock);
    savers.live.push_back(this);
    fHooked = true;
}

// Taking the list's lock waits for a hook call that holds it, so once this returns the hook no
// longer uses the saver. Don't call it with fLock held: the hook takes the two locks in the other
// order.
void WindowPictureSaver::mUnhook()
{
    if (!fHooked)
        return;
    Savers& savers = AllSavers();
    std::lock_guard<std::mutex> lock(savers.lock);
    savers.live.erase(std::remove(savers.live.begin(), savers.live.end(), this), savers.live.end());
    fHooked = false;
}

// Holds the list's lock while the file is written, so a saver cannot be unhooked halfway, and
// windows that close together are saved one after another.
void WindowPictureSaver::stClosing(const zplatform::WindowPicture& picture, void*)
{
    Savers& savers = AllSavers();
    std::lock_guard<std::mutex> lock(savers.lock);
    for (WindowPictureSaver* saver : savers.live) {
        if (saver->fMakers.count(picture.maker) != 0)
            saver->mSave(picture, PictureFileName(picture.title) + ".png");
    }
}

// fMakers is read without a lock; that holds because Start returns early, without changing it,
// while the saver is hooked.
std::vector<zplatform::WindowPicture> WindowPictureSaver::mOwnWindows() const
{
    std::vector<zplatform::WindowPicture> own;
    for (zplatform::WindowPicture& picture : zplatform::SnapshotWindows()) {
        if (fMakers.count(picture.maker) != 0)
            own.push_back(std::move(picture));
    }
    return own;
}

void WindowPictureSaver::mSave(const zplatform::WindowPicture& picture, const std::string& name)
{
    std::string error;
    // The file is written before fLock is taken, so the counters can be read while the disk is
    // slow.
    const bool written = WritePicturePng(picture, fDirectory + "/" + name, &error);
    std::lock_guard<std::mutex> lock(fLock);
    if (written) {
        fWritten.insert(name);
        return;
    }
    fFailed.insert(name);
    if (fProblem.empty())
        fProblem = error;
}

int64 WindowPictureSaver::Written() const
{
    std::lock_guard<std::mutex> lock(fLock);
    return int64(fWritten.size());
}

int64 WindowPictureSaver::Lost() const
{
    std::lock_guard<std::mutex> lock(fLock);
    int64 lost = 0;
    // A name counts as lost only if no write of it succeeded: when "A.png" fails in SaveAll but is
    // written as the window closes, the result is 0.
    for (const std::string& name : fFailed)
        lost += fWritten.count(name) == 0;
    return lost;
}

void WindowPictureSaver::SaveAll()
{
    if (!fHooked)
        return;
    for (const zplatform::WindowPicture& picture : mOwnWindows())
        mSave(picture, PictureFileName(picture.title) + ".png");
}

void WindowPictureSaver::SaveEvery(double seconds)
{
    // The joinable test ignores a second call; assigning to a thread that is still running would
    // end the program.
    if (!fHooked || seconds <= 0.0 || fThread.joinable())
        return;
    fEvery = seconds;
    fThread = StartHelperThread([this] { mEvery(); });
}

void WindowPictureSaver::mEvery()
{
    std::unique_lock<std::mutex> lock(fLock);
    // wait_for returns false when the time is up, which starts a round, and true once fQuit is
    // set. The wait begins after a round's files are written, so rounds lie further apart than
    // fEvery by the time they take.
    while (!fWake.wait_for(lock, std::chrono::duration<double>(fEvery), [this] { return fQuit; })) {
        // mSave and the block below lock fLock themselves, and a std::mutex must not be locked
        // twice by one thread.
        lock.unlock();
        for (const zplatform::WindowPicture& picture : mOwnWindows()) {
            int number;
            {
                std::lock_guard<std::mutex> names(fLock);
                // A new title starts at 0 in the map, so its first file ends in "-0001.png". Two
                // windows with the same title take successive numbers and do not overwrite each
                // other.
                number = ++fNumbers[picture.title];
            }
            char suffix[32];  // room for any int
            snprintf(suffix, sizeof suffix, "-%04d.png", number);
            mSave(picture, PictureFileName(picture.title) + suffix);
        }
        lock.lock();
    }
}

// The numbering thread is stopped first, then the windows get their time to close, and only then
// is the hook given up. Windows still open at the deadline are no longer saved when they close.
void WindowPictureSaver::Finish(double seconds)
{
    {
        std::lock_guard<std::mutex> lock(fLock);
        // Set under the lock so that the change cannot fall between the thread's test of fQuit and
        // its wait, where the wake-up would be missed.
        fQuit = true;
    }
    fWake.notify_all();
    // Joined without fLock, which the thread needs in order to wake and leave.
    if (fThread.joinable())
        fThread.join();
    if (!fHooked)
        return;
    // The windows close on their own threads after the stop: their last
    // pictures are written by the hook, which must still be there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!mOwnWindows().empty() && std::chrono::steady_clock::now() < deadline)
        usleep(5000);
    mUnhook();
}

std::string WindowPictureSaver::Problem() const
{
    std::lock_guard<std::mutex> lock(fLock);
    return fProblem;
}

// Stops the thread and unhooks like Finish, but does not wait for windows; after Finish both steps
// find nothing to do.
WindowPictureSaver::~WindowPictureSaver()
{
    {
        std::lock_guard<std::mutex> lock(fLock);
        fQuit = true;
    }
    fWake.notify_all();
    if (fThread.joinable())
        fThread.join();
    mUnhook();
}

}  // namespace zmedia::host
