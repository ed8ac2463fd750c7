// The two monitors, loaded from their real add-on files and driven through
// the roster: spectra of known values go in, the window's pixels come back,
// and a small reference painter written here from what the pictures must
// be says what every pixel is.
#include "TempDir.h"

#include <gtest/gtest.h>

#include "MonitorReference.h"
#include "ZFakeHost.h"

#include <AppDefs.h>
#include <Message.h>
#include <MediaAddOn.h>
#include <Node.h>
#include <Rect.h>
#include <WindowPictures.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <limits>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#ifdef ZMEDIA_TEST_ON_XVFB
// After the platform's headers: the X headers' macros would collide with them.
#include "../platform_display/XvfbFixture.h"
#endif

namespace {

using namespace monitor_reference;

#ifdef ZMEDIA_TEST_ON_XVFB
// The same pictures in real windows of a private X server, checked also as
// the server shows them.
Xvfb* gX = nullptr;

class XEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        gX = new Xvfb;
        ASSERT_EQ(gX->Failure(), "");
        setenv("DISPLAY", gX->Name().c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("ZMEDIA_HEADLESS");
    }
    void TearDown() override
    {
        delete gX;
        gX = nullptr;
    }
};

const auto* gEnvironment = ::testing::AddGlobalTestEnvironment(new XEnvironment);
#endif

constexpr int32 kPaintedAttribute = media_node_attribute::B_FIRST_USER_ATTRIBUTE;
constexpr int32 kUnpaintedAttribute = media_node_attribute::B_FIRST_USER_ATTRIBUTE + 1;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// ---- the monitors under test ----

class LoadedAddOn {
public:
    explicit LoadedAddOn(const char* file)
    {
        const std::string path = std::string(ZMEDIA_TEST_ADDON_DIR) + "/" + file;
        char error[512] = "";
        status = load_media_addon(path.c_str(), &addOn, &image, error, sizeof error);
        errorText = error;
    }
    ~LoadedAddOn()
    {
        delete addOn;
        if (image >= 0)
            unload_add_on(image);
    }
    status_t status = B_ERROR;
    std::string errorText;
    BMediaAddOn* addOn = nullptr;
    image_id image = -1;
};

media_format SpectrumFormat()
{
    media_format format;
    format.type = ZFrequencyMediaType;
    return format;
}

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fConfig = fScratch.Path();
        ASSERT_FALSE(fConfig.empty());
        // Window frames go to the test's own settings directory.
        setenv("XDG_CONFIG_HOME", fConfig.c_str(), 1);
    }
    void TearDown() override
    {
        Unload();
    }

    // The node goes first; its window quits on its own thread and runs the
    // add-on's code while it does, so the file is unloaded only after it.
    void Unload()
    {
        fHost.reset();
        WaitNoWindows();
        fAddOn.reset();
    }

    // Loads `file`, makes its node and puts it between a producer and a
    // consumer of spectra.
    void Make(const char* file, const char* title)
    {
        fTitle = title;
        fAddOn = std::make_unique<LoadedAddOn>(file);
        ASSERT_EQ(fAddOn->status, B_OK) << fAddOn->errorText;
        const flavor_info* flavor = nullptr;
        ASSERT_EQ(fAddOn->addOn->GetFlavorAt(0, &flavor), B_OK);
        status_t error = B_OK;
        BMediaNode* node = fAddOn->addOn->InstantiateNodeFor(flavor, nullptr, &error);
        ASSERT_NE(node, nullptr);
        ZFakeHost::Options options;
        options.format = SpectrumFormat();
        options.bufferSize = 4096;
        fHost = std::make_unique<ZFakeHost>(options);
        ASSERT_EQ(fHost->Register(node), B_OK);
        ASSERT_EQ(fHost->ConnectInput(), B_OK);
        ASSERT_EQ(fHost->ConnectOutput(), B_OK);
        ASSERT_EQ(fHost->Start(), B_OK);
    }

    // The frame the monitor's window opens at: stored as its saved frame.
    void SaveFrame(const char* application, BRect frame)
    {
        const std::string folder = fConfig + "/" + application;
        mkdir(folder.c_str(), 0755);
        const std::string file = folder + "/WindowStates";
        FILE* touch = fopen(file.c_str(), "a");
        ASSERT_NE(touch, nullptr);
        fclose(touch);
        BNode node(file.c_str());
        ASSERT_EQ(node.InitCheck(), B_OK);
        const float rect[4] = {frame.left, frame.top, frame.right, frame.bottom};
        ASSERT_EQ(node.WriteAttr(fTitle.empty() ? application : fTitle.c_str(), B_RECT_TYPE, 0, rect, 16), 16);
    }

    BRect ReadFrame(const char* application, const char* title)
    {
        BNode node((fConfig + "/" + application + "/WindowStates").c_str());
        float rect[4] = {0, 0, -1, -1};
        if (node.InitCheck() != B_OK || node.ReadAttr(title, B_RECT_TYPE, 0, rect, 16) != 16)
            return BRect(0, 0, -1, -1);
        return BRect(rect[0], rect[1], rect[2], rect[3]);
    }

    void Counts(int64* painted, int64* unpainted)
    {
        media_node_attribute attributes[kMaxNodeAttributes];
        ssize_t count = fHost->Roster()->GetNodeAttributesFor(fHost->Node(), attributes, kMaxNodeAttributes);
        *painted = *unpainted = -1;
        for (ssize_t i = 0; i < count; i++) {
            if (attributes[i].what == uint32(kPaintedAttribute))
                *painted = attributes[i].data;
            if (attributes[i].what == uint32(kUnpaintedAttribute))
                *unpainted = attributes[i].data;
        }
    }

    // Sends the spectrum until the monitor paints it: a buffer that comes
    // while the last picture waits to be drawn passes unpainted and changes
    // nothing, so sending it again is the same as it having come later.
    void SendPainted(const std::vector<float>& elements)
    {
        for (int attempt = 0; attempt < 400; attempt++) {
            int64 before = 0, unused = 0;
            Counts(&before, &unused);
            ASSERT_GE(before, 0) << "the monitor tells no counts";
            ASSERT_EQ(fHost->Send(0, elements.data(), elements.size() * sizeof(float)), B_OK);
            ASSERT_TRUE(fHost->WaitForReceived(++fSent)) << "the monitor did not forward the buffer";
            int64 after = 0;
            Counts(&after, &unused);
            if (after > before)
                return;
            snooze(5000);
        }
        FAIL() << "the monitor never painted the buffer";
    }

    bool FindPicture(zplatform::WindowPicture* out)
    {
        for (zplatform::WindowPicture& picture : zplatform::SnapshotWindows()) {
            if (picture.title == fTitle) {
                *out = std::move(picture);
                return true;
            }
        }
        return false;
    }

    // Waits until the window shows exactly `expected`; on time-out reports
    // the first pixels that differ.
    void ExpectWindowShows(const Picture& expected, const std::string& what)
    {
        zplatform::WindowPicture shown;
        for (int i = 0; i < 400; i++) {
            if (FindPicture(&shown) && Matches(shown, expected)) {
                ExpectServerShows(expected, what);
                return;
            }
            snooze(5000);
        }
        ASSERT_TRUE(FindPicture(&shown)) << what << ": no window titled " << fTitle;
        ASSERT_EQ(shown.width, expected.w + 1) << what;
        ASSERT_EQ(shown.height, expected.h + 1) << what;
        int reported = 0;
        for (int32 r = 0; r <= expected.h && reported < 8; r++) {
            for (int32 c = 0; c <= expected.w && reported < 8; c++) {
                const uint32 got = Word(shown, r, c);
                if (got != expected.At(r, c)) {
                    ADD_FAILURE() << what << ": pixel (row " << r << ", column " << c << ") is " << std::hex << got
                                  << ", expected " << expected.At(r, c);
                    reported++;
                }
            }
        }
    }

    // With a display: the window system has the same pixels on screen.
    void ExpectServerShows(const Picture& expected, const std::string& what)
    {
#ifdef ZMEDIA_TEST_ON_XVFB
        ASSERT_TRUE(zplatform::WindowsOnDisplay()) << "the windows are not on the X server";
        std::vector<uint32_t> pixels;
        for (int i = 0; i < 400; i++) {
            const Window window = gX->Find(fTitle);
            if (window != 0) {
                pixels = gX->Pixels(window, expected.w + 1, expected.h + 1);
                if (pixels == std::vector<uint32_t>(expected.px.begin(), expected.px.end()))
                    return;
            }
            snooze(5000);
        }
        ADD_FAILURE() << what << ": the X server does not show the picture (" << pixels.size() << " pixels read)";
#else
        (void)expected;
        (void)what;
#endif
    }

    static uint32 Word(const zplatform::WindowPicture& p, int32 row, int32 column)
    {
        const uint8* b = p.pixels.data() + (size_t(row) * size_t(p.width) + size_t(column)) * 4;
        return (uint32(b[2]) << 16) | (uint32(b[1]) << 8) | uint32(b[0]);
    }

    static bool Matches(const zplatform::WindowPicture& shown, const Picture& expected)
    {
        if (shown.width != expected.w + 1 || shown.height != expected.h + 1)
            return false;
        for (int32 r = 0; r <= expected.h; r++) {
            for (int32 c = 0; c <= expected.w; c++) {
                if (Word(shown, r, c) != expected.At(r, c))
                    return false;
            }
        }
        return true;
    }

    static void WaitNoWindows()
    {
        for (int i = 0; i < 400 && !zplatform::SnapshotWindows().empty(); i++)
            snooze(5000);
    }

    void SetParameter(float value)
    {
        ASSERT_EQ(fHost->Roster()->SetParameterValue(fHost->Node(), 1, 0, &value, sizeof value), B_OK);
    }

    // Stops the monitor; its window closes and, as it is deleted, stores its
    // frame. The window leaves the screen before it is deleted, so the
    // stored frame is what tells that it is gone: a mark is stored first and
    // the wait is for the window to overwrite it.
    void StopAndWaitForWindow()
    {
        const BRect mark(-7, -7, -7, -7);
        SaveFrame(fTitle.c_str(), mark);
        ASSERT_EQ(fHost->StopNode(), B_OK);
        WaitNoWindows();
        ASSERT_TRUE(zplatform::SnapshotWindows().empty()) << "the window stayed after the stop";
        for (int i = 0; i < 400 && ReadFrame(fTitle.c_str(), fTitle.c_str()) == mark; i++)
            snooze(5000);
        ASSERT_NE(ReadFrame(fTitle.c_str(), fTitle.c_str()), mark) << "the window did not store its frame";
    }

    TempDir fScratch;  // removed with the fixture
    std::string fConfig;
    std::string fTitle;
    std::unique_ptr<LoadedAddOn> fAddOn;
    std::unique_ptr<ZFakeHost> fHost;
    size_t fSent = 0;
};

std::vector<float> Ramp(size_t count, float from, float step)
{
    std::vector<float> e(count);
    for (size_t i = 0; i < count; i++)
        e[i] = from + step * float(i);
    return e;
}

// ---- sonogram ----

// Element values against the palette index they must show at brightness 10:
// 0.05 is index 637; 1 / b and above the last entry; below 0, minus
// infinity and NaN entry 0.
TEST_F(MonitorTest, SonogramPaletteIndices)
{
    struct Row {
        float element;
        int32 index;
    };
    const Row rows[] = {{0.05f, 637}, {0.1f, 1274}, {0.2f, 1274}, {kInf, 1274}, {-0.3f, 0},
                        {-kInf, 0},   {kNaN, 0},    {0.0f, 0},    {1.0f / 12750.0f, 1},
                        {0.0999f, 1273}, {0.02f, 255}};
    std::vector<float> elements(64, 0.0f);
    for (size_t k = 0; k < std::size(rows); k++)
        elements[k + 1] = rows[k].element;
    Make("ZSonogram", "ZSonogram");
    SendPainted(elements);
    SonogramModel model;
    model.Resize(200, 100);
    model.Paint(elements);
    ExpectWindowShows(model.picture, "first column");
    for (size_t k = 0; k < std::size(rows); k++) {
        EXPECT_EQ(model.picture.At(99 - int32(k), 0), Palette(rows[k].index)) << "element " << rows[k].element;
        EXPECT_EQ(SonogramIndex(rows[k].element, 10.0f), rows[k].index) << "element " << rows[k].element;
    }
    // Element 0 is never shown; the cursor stands in column 1.
    EXPECT_EQ(model.picture.At(0, 1), kRed);
}

// A picture 5 columns wide: columns 0 to 4 take data, then the column wraps
// to 0; with x at W - 1 the cursor lands on column W, which stays red.
TEST_F(MonitorTest, SonogramCursorWrapsFromTheLastColumnToTheFirst)
{
    fTitle = "ZSonogram";
    SaveFrame("ZSonogram", BRect(100, 300, 105, 304));
    Make("ZSonogram", "ZSonogram");
    SonogramModel model;
    model.Resize(5, 4);
    for (int f = 0; f < 8; f++) {
        const std::vector<float> e = Ramp(12, 0.002f * float(f), 0.009f);
        SendPainted(e);
        model.Paint(e);
        ExpectWindowShows(model.picture, "after buffer " + std::to_string(f));
    }
    EXPECT_EQ(model.x, 3);
    for (int32 row = 0; row < 4; row++)
        EXPECT_EQ(model.picture.At(row, 5), kRed);
}

// Fewer than four elements paint no row and no cursor, but the column still
// moves on; a short spectrum in a tall picture paints its bottom rows only
// and the rows above keep what was there.
TEST_F(MonitorTest, SonogramShortSpectraAndTallPictures)
{
    fTitle = "ZSonogram";
    SaveFrame("ZSonogram", BRect(100, 300, 102, 340));  // W = 2, H = 40
    Make("ZSonogram", "ZSonogram");
    SonogramModel model;
    model.Resize(2, 40);
    const std::vector<std::vector<float>> frames = {
        Ramp(100, 0.001f, 0.0015f),  // column 0, every row
        Ramp(3, 0.05f, 0.0f),        // column 1: nothing
        Ramp(8, 0.07f, 0.0f),        // column 0 again: rows 39 to 37 only
        Ramp(2, 0.05f, 0.0f),        // column 1: nothing
    };
    for (size_t f = 0; f < frames.size(); f++) {
        SendPainted(frames[f]);
        model.Paint(frames[f]);
        ExpectWindowShows(model.picture, "after buffer " + std::to_string(f));
    }
    EXPECT_EQ(model.picture.At(36, 0), Palette(SonogramIndex(frames[0][4], 10.0f)));
    EXPECT_EQ(model.picture.At(37, 0), Palette(SonogramIndex(0.07f, 10.0f)));
}

// Brightness is set at once and not held to its published range: 0 paints
// every data pixel black (the cursor stays red), 100 is taken as it is.
TEST_F(MonitorTest, SonogramBrightnessZeroAndHundred)
{
    Make("ZSonogram", "ZSonogram");
    SonogramModel model;
    model.Resize(200, 100);
    const std::vector<float> e = Ramp(50, 0.01f, 0.01f);
    for (float brightness : {0.0f, 100.0f, 1.0f}) {
        SetParameter(brightness);
        float read = -1.0f;
        size_t size = sizeof read;
        bigtime_t when = 0;
        ASSERT_EQ(fHost->Roster()->GetParameterValue(fHost->Node(), 1, &when, &read, &size), B_OK);
        EXPECT_EQ(read, brightness);
        model.brightness = brightness;
        SendPainted(e);
        model.Paint(e);
        ExpectWindowShows(model.picture, "brightness " + std::to_string(brightness));
    }
    float unused = 0;
    size_t size = sizeof unused;
    bigtime_t when = 0;
    EXPECT_EQ(fHost->Roster()->GetParameterValue(fHost->Node(), 2, &when, &unused, &size), B_ERROR);
}

// A stop closes the window, which stores its frame; the next buffer after
// a restart opens it there. With the old size the old picture comes back
// and goes on from the kept column; with a new size (the frame changed
// meanwhile) the picture starts black at column 0.
TEST_F(MonitorTest, SonogramStopRestartAndResize)
{
    Make("ZSonogram", "ZSonogram");
    SonogramModel model;
    model.Resize(200, 100);
    for (int f = 0; f < 3; f++) {
        const std::vector<float> e = Ramp(40, 0.01f * float(f + 1), 0.001f);
        SendPainted(e);
        model.Paint(e);
    }
    ExpectWindowShows(model.picture, "before the stop");
    StopAndWaitForWindow();
    const BRect saved = ReadFrame("ZSonogram", "ZSonogram");
    EXPECT_EQ(saved, BRect(100, 300, 300, 400)) << "the window's frame was not stored when it closed";

    ASSERT_EQ(fHost->Start(), B_OK);
    const std::vector<float> fourth = Ramp(40, 0.09f, -0.002f);
    SendPainted(fourth);
    model.Paint(fourth);
    ExpectWindowShows(model.picture, "after the restart");
    EXPECT_EQ(model.x, 4);

    StopAndWaitForWindow();
    SaveFrame("ZSonogram", BRect(40, 50, 90, 80));
    ASSERT_EQ(fHost->Start(), B_OK);
    const std::vector<float> fifth = Ramp(40, 0.03f, 0.001f);
    SendPainted(fifth);
    model.Resize(50, 30);
    model.Paint(fifth);
    ExpectWindowShows(model.picture, "after the resize");
    EXPECT_EQ(model.x, 1);
    StopAndWaitForWindow();
    EXPECT_EQ(ReadFrame("ZSonogram", "ZSonogram"), BRect(40, 50, 90, 80));
}

// A stop that drops the window while a painted column still waits to be
// drawn must not keep the monitor from painting after the restart.
TEST_F(MonitorTest, PaintingResumesAfterAStopWithAPendingPicture)
{
    for (const char* file : {"ZSonogram", "ZSpectrogram"}) {
        SCOPED_TRACE(file);
        Make(file, file);
        const std::vector<float> e = Ramp(20, 0.01f, 0.002f);
        for (int round = 0; round < 5; round++) {
            // No wait for the drawing: the stop comes right behind the buffer.
            ASSERT_EQ(fHost->Send(0, e.data(), e.size() * sizeof(float)), B_OK);
            ASSERT_TRUE(fHost->WaitForReceived(++fSent));
            StopAndWaitForWindow();
            ASSERT_EQ(fHost->Start(), B_OK);
            SendPainted(e);
        }
        Unload();
        fSent = 0;
    }
}

// ---- spectrum scope ----

// H = 100 and scale 4: 0.125 makes a bar over rows 50 to 99, 0.25 and more
// rows 1 to 99, 0 and below (and NaN) row 99 only; every marker sits on its
// bar's top the first time.
TEST_F(MonitorTest, ScopeBarHeights)
{
    struct Row {
        float element;
        int32 top;
    };
    const Row rows[] = {{0.125f, 50}, {0.25f, 1}, {1.0f, 1}, {kInf, 1}, {0.0f, 99},
                        {-0.5f, 99},  {kNaN, 99}, {-kInf, 99}, {0.0025f, 99}, {0.005f, 98}};
    std::vector<float> elements(40, 0.0f);
    for (size_t k = 0; k < std::size(rows); k++)
        elements[k + 1] = rows[k].element;
    Make("ZSpectrogram", "ZSpectrogram");
    SetParameter(4.0f);
    SendPainted(elements);
    ScopeModel model;
    model.scale = 4.0f;
    model.Paint(elements, 200, 100);
    ExpectWindowShows(model.picture, "the bars");
    for (size_t k = 0; k < std::size(rows); k++) {
        const int32 column = 1 + 3 * int32(k);
        SCOPED_TRACE("element " + std::to_string(rows[k].element));
        EXPECT_EQ(model.picture.At(rows[k].top - 1, column), 0u);
        for (int32 row = rows[k].top; row < 100; row++) {
            EXPECT_EQ(model.picture.At(row, column), kGreen);
            EXPECT_EQ(model.picture.At(row, column + 1), kGreen);
        }
        EXPECT_EQ(model.picture.At(100, column), 0u) << "row H stays black";
    }
    EXPECT_EQ(model.picture.At(99, 0), 0u) << "column 0 never shows a bar";
}

// A bar lower than the held peak leaves the marker in place through five
// more painted buffers; the sixth moves it to that buffer's bar top. A
// higher bar takes the marker at once.
TEST_F(MonitorTest, ScopePeakHold)
{
    Make("ZSpectrogram", "ZSpectrogram");
    SetParameter(4.0f);
    ScopeModel model;
    model.scale = 4.0f;
    const float high = 0.2f;     // y 80, top 20
    const float low = 0.05f;     // y 20, top 80
    const float higher = 0.22f;  // y 88, top 12
    const std::vector<std::pair<float, int32>> steps = {{high, 20}, {low, 20}, {low, 20}, {low, 20}, {low, 20},
                                                        {low, 20},  {low, 80}, {higher, 12}, {low, 12}};
    for (size_t s = 0; s < steps.size(); s++) {
        std::vector<float> e(10, 0.0f);
        e[1] = steps[s].first;
        // A bar that grows every buffer: each picture differs from the last,
        // so the window showing it means this buffer was drawn.
        e[3] = 0.01f * float(s + 1);
        SendPainted(e);
        model.Paint(e, 200, 100);
        ExpectWindowShows(model.picture, "buffer " + std::to_string(s));
        EXPECT_EQ(int32(model.peaks[2]), steps[s].second) << "buffer " << s;
        EXPECT_EQ(model.picture.At(steps[s].second, 1), kGreen) << "buffer " << s;
        EXPECT_EQ(model.picture.At(steps[s].second - 1, 1), 0u) << "buffer " << s;
    }
}

// A buffer with another float count resets every peak: its markers sit on
// its own bar tops at once.
TEST_F(MonitorTest, ScopeFloatCountChangeResetsPeaks)
{
    Make("ZSpectrogram", "ZSpectrogram");
    ScopeModel model;
    std::vector<float> high(12, 0.15f), low(14, 0.01f);
    for (const std::vector<float>* e : {&high, &low}) {
        SendPainted(*e);
        model.Paint(*e, 200, 100);
        ExpectWindowShows(model.picture, std::to_string(e->size()) + " floats");
    }
    // Scale 5, H 100: 0.01 is a bar 5 high, top 95, and the marker with it.
    EXPECT_EQ(model.peaks[2], 95.0f);
    EXPECT_EQ(model.picture.At(94, 1), 0u);
}

// Three pixels wide (W = 2) there is no room for a bar, and fewer than four
// elements give none; the buffer still counts as painted.
TEST_F(MonitorTest, ScopeWithoutRoomOrElementsPaintsNoBar)
{
    fTitle = "ZSpectrogram";
    SaveFrame("ZSpectrogram", BRect(10, 10, 12, 60));
    Make("ZSpectrogram", "ZSpectrogram");
    ScopeModel model;
    const std::vector<float> many(30, 0.1f);
    SendPainted(many);
    model.Paint(many, 2, 50);
    ExpectWindowShows(model.picture, "W = 2");
    for (uint32 word : model.picture.px)
        EXPECT_EQ(word, 0u);

    StopAndWaitForWindow();
    SaveFrame("ZSpectrogram", BRect(10, 10, 60, 60));
    ASSERT_EQ(fHost->Start(), B_OK);
    const std::vector<float> three(3, 0.1f);
    SendPainted(three);
    model.Paint(three, 50, 50);
    ExpectWindowShows(model.picture, "three elements");
    for (uint32 word : model.picture.px)
        EXPECT_EQ(word, 0u);
}

}  // namespace
