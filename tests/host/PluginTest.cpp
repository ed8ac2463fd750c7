// LV2 and LADSPA plugins as elements of a zmedia run: Debian's plugin
// packages (lv2-examples' amplifier, ladspa-sdk's amplifiers and delay,
// swh-plugins' compressor) checked sample by sample against their formulas
// or against sox running the same plugin; the tests' own LADSPA plugins for
// latency, crashes, hangs and refusals.
#include "HostTestSupport.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <functional>
#include <sstream>

using namespace zmedia_test;

namespace {

using Json = nlohmann::json;

const std::string kTestPlugins = ZMEDIA_TEST_LADSPA_DIR;
const std::string kEgAmp = "http://lv2plug.in/plugins/eg-amp";

// Shared ground for the plugin tests. The helpers pass the same environment, so runs, list and
// info search the same plugin folders. Input writes a file and keeps its samples in fInput, and
// Output reads a result back, so a test can compare the two in memory.
class PluginTest : public HostTest {
protected:
    // The system's folders and the tests' own plugins.
    std::vector<std::string> Environment() const
    {
        // LV2_PATH is joined from two adjacent literals at compile time, so ZMEDIA_TEST_LV2_DIR
        // must be a string literal and not a variable.
        return {"LADSPA_PATH=" + kTestPlugins + ":/usr/lib/ladspa", "LV2_PATH=/usr/lib/lv2:" ZMEDIA_TEST_LV2_DIR};
    }
    Result RunWith(const std::string& pipeline, std::vector<std::string> options = {})
    {
        return Run(pipeline, std::move(options), Environment());
    }
    Result Command(const std::vector<std::string>& args) { return Zmedia(args, nullptr, Environment()); }

    // Noise (float or 16-bit) in a WAV of the work folder.
    std::string Input(Sample sample, int channels, int frames, int rate = 8000, uint32_t seed = 7)
    {
        // The default seed is fixed, so a failure shows the same samples when the test is
        // repeated. The file name depends on the sample type alone: a second call with the same
        // type in one test overwrites the first file, and each call replaces fInput.
        AudioData data = MakeInput(sample, channels, frames, seed);
        data.rate = rate;
        const std::string path = Work(sample == Sample::kFloat ? "in-float.wav" : "in-short.wav");
        WriteAudio(path, data);
        fInput = data;
        return path;
    }
    AudioData Output(const std::string& path)
    {
        AudioData data;
        std::string why;
        // EXPECT and not ASSERT, because GoogleTest's fatal checks return void and cannot stand in
        // a function with a result. After a failed read the caller goes on, so tests check sizes
        // before they index into what comes back.
        EXPECT_TRUE(ReadAudio(path, &data, &why)) << why;
        return data;
    }

    AudioData fInput;
    // What ctl printed for the set command, stored from inside the callback and parsed once the
    // run is over.
    std::string fCtlOut;
};

// ---- sample-exact against the plugin's formula ----

struct FormulaCase {
    const char* name;
    const char* element;  // between the file source and the file sink
    int channels;
    // Output sample of channel c at frame n, from the input.
    std::function<float(const std::vector<float>& in, int channels, int64_t n, int c)> formula;
};

// GoogleTest finds this overload through the argument's type and prints the case's name; without
// it a failure would show the struct as raw bytes.
void PrintTo(const FormulaCase& c, std::ostream* out)
{
    *out << c.name;
}

class FormulaTest : public PluginTest, public ::testing::WithParamInterface<FormulaCase> {};

TEST_P(FormulaTest, FloatOutputIsTheFormulaSampleForSample)
{
    const FormulaCase& c = GetParam();
    const int frames = 9000;  // more than the plugin's block of 4096: a run splits it
    const std::string in = Input(Sample::kFloat, c.channels, frames);
    // 9000 frames do not divide evenly into buffers of 3001: two full ones leave 2998 over, so
    // handling of a shorter last piece is tested too.
    const Result run = RunWith("file location=" + in + " ! " + c.element + " ! file location=" + Work("out.wav"),
                               {"--buffer-frames", "3001"});
    ASSERT_EQ(run.status, 0) << run.err;
    const AudioData out = Output(Work("out.wav"));
    ASSERT_EQ(out.channels, c.channels);
    ASSERT_EQ(out.Frames(), frames);
    // The loop below indexes both arrays with the same numbers, so channels, frames and total size
    // have to be settled first, each by a check that ends the test.
    ASSERT_EQ(out.floats.size(), fInput.floats.size());
    // Equality is exact, with no tolerance. A formula must therefore do its arithmetic in float
    // and in the plugin's order; the same sum in double could differ in the last bit and fail.
    for (int64_t n = 0; n < frames; n++) {
        for (int ch = 0; ch < c.channels; ch++)
            ASSERT_EQ(out.floats[size_t(n * c.channels + ch)], c.formula(fInput.floats, c.channels, n, ch))
                << "frame " << n << " channel " << ch;
    }
}

// Input sample of channel c from by frames earlier, or silence while the delay line is still
// empty. With 2 channels and by = 1000, frame 999 gives 0 and frame 1000 of channel 1 gives in[1].
float Delayed(const std::vector<float>& in, int channels, int64_t n, int c, int64_t by)
{
    return n < by ? 0.0f : in[size_t((n - by) * channels + c)];
}

// The last argument turns each case's name into the test's name, so names must be unique and hold
// only letters, digits and underscores, or GoogleTest rejects them.
INSTANTIATE_TEST_SUITE_P(
    Plugins, FormulaTest,
    ::testing::Values(
        // A mono plugin on stereo: one instance per channel, each its own.
        FormulaCase{"ladspa_amp_mono_on_stereo", "ladspa plugin=amp_mono gain=0.5", 2,
                    [](const std::vector<float>& in, int ch, int64_t n, int c) { return in[size_t(n * ch + c)] * 0.5f; }},
        FormulaCase{"ladspa_amp_stereo_by_id", "ladspa plugin=1049 gain=0.25", 2,
                    [](const std::vector<float>& in, int ch, int64_t n, int c) { return in[size_t(n * ch + c)] * 0.25f; }},
        FormulaCase{"lv2_eg_amp_in_db", "lv2 plugin=http://lv2plug.in/plugins/eg-amp gain=-6", 1,
                    [](const std::vector<float>& in, int ch, int64_t n, int c) {
                        // Decibels to a factor, 10^(dB/20): -6 * 0.05 is -0.3, which gives about
                        // 0.501. The float literals select the float version of pow, as the exact
                        // comparison needs.
                        return in[size_t(n * ch + c)] * std::pow(10.0f, -6.0f * 0.05f);
                    }},
        // 0.125 s at 8000 Hz: 1000 frames, all wet; each channel keeps its
        // own delay line.
        FormulaCase{"ladspa_delay_per_channel", "ladspa plugin=delay_5s delay_seconds=0.125 dry_wet_balance=1", 2,
                    [](const std::vector<float>& in, int ch, int64_t n, int c) { return Delayed(in, ch, n, c, 1000); }},
        FormulaCase{"two_plugins_in_a_row", "ladspa plugin=amp_mono gain=2 ! lv2 plugin=http://lv2plug.in/plugins/eg-amp gain=0", 1,
                    [](const std::vector<float>& in, int ch, int64_t n, int c) {
                        // 0 dB is a factor of 1, so the result is twice the input: the second
                        // plugin must pass on what the first one made, unchanged.
                        return in[size_t(n * ch + c)] * 2.0f * std::pow(10.0f, 0.0f);
                    }}),
    [](const ::testing::TestParamInfo<FormulaCase>& info) { return std::string(info.param.name); });

TEST_F(PluginTest, SixteenBitSamplesGoThroughThePluginAsFractionsOfFullScale)
{
    const int frames = 5000;
    const std::string in = Input(Sample::kShort, 2, frames);
    const Result run = RunWith("file location=" + in + " ! ladspa plugin=amp_mono gain=0.5 ! file location=" + Work("out.wav"));
    ASSERT_EQ(run.status, 0) << run.err;
    const AudioData out = Output(Work("out.wav"));
    ASSERT_EQ(out.shorts.size(), fInput.shorts.size());
    for (size_t i = 0; i < out.shorts.size(); i++) {
        // The path of one sample: to a fraction of full scale, through the gain, back to 16 bits.
        // nearbyint rounds halves to the even neighbour in the default rounding mode, so 3 becomes
        // 1.5 and then 2, while 5 becomes 2.5 and also 2. Truncating or rounding halves upwards
        // would miss by one on odd samples.
        const float scaled = std::nearbyint(float(fInput.shorts[i]) * (1.0f / 32768.0f) * 0.5f * 32768.0f);
        ASSERT_EQ(out.shorts[i], int16_t(scaled)) << "sample " << i;
    }
}

// ---- against another host where the plugin has no simple formula ----

TEST_F(PluginTest, CompressorMatchesSoxRunningTheSamePlugin)
{
    // swh's sc4m on a loud then quiet signal: its gain moves, so a slip of
    // one block or a control read wrong shows at once.
    const std::string in = Work("in.wav");
    AudioData data;
    data.channels = 1;
    data.rate = 8000;
    data.subtype = SF_FORMAT_FLOAT;
    // One second at a peak of 0.9, about -1 dB and far over the -20 dB threshold, then one second
    // at 0.1, which is -20 dB. The step at frame 8000 makes the compressor let go again.
    for (int n = 0; n < 16000; n++)
        data.floats.push_back(float((n < 8000 ? 0.9 : 0.1) * std::sin(2.0 * M_PI * 440.0 * n / 8000.0)));
    WriteAudio(in, data);
    // sc4m: rms/peak, attack ms, release ms, threshold dB, ratio, knee dB,
    // makeup dB; sox wants a value for the two output ports as well.
    const char* const controls[] = {"0.5", "5", "100", "-20", "4", "3", "0", "0", "0"};
    // The controls go by name here and by position in the list above for sox. The first seven
    // values must stay equal and in the same order, or the two programs run different settings.
    const Result run = RunWith("file location=" + in +
                               " ! ladspa plugin=sc4m rms_peak=0.5 attack_time_ms=5 release_time_ms=100 "
                               "threshold_level_db=-20 ratio_1_n=4 knee_radius_db=3 makeup_gain_db=0 ! "
                               "file location=" + Work("zmedia.wav"));
    ASSERT_EQ(run.status, 0) << run.err;
    // sox gets the library's full path and the label within it. The floating-point option applies
    // to the output file, so that it holds float samples like the file it is compared with.
    std::vector<std::string> sox = {"/usr/bin/sox", "-q", in, "-e", "floating-point", Work("sox.wav"), "ladspa",
                                    "/usr/lib/ladspa/sc4m_1916.so", "sc4m"};
    for (const char* value : controls)
        sox.push_back(value);
    // Each word is put in single quotes, so the shell hands it to sox as one argument even if the
    // work folder's path has a space.
    std::string command;
    for (const std::string& word : sox)
        command += "'" + word + "' ";
    ASSERT_EQ(system(command.c_str()), 0) << command;
    const AudioData ours = Output(Work("zmedia.wav"));
    const AudioData theirs = Output(Work("sox.wav"));
    ASSERT_EQ(ours.floats.size(), theirs.floats.size());
    double largest = 0.0;
    float loudPeak = 0.0f;  // once the attack is over
    for (size_t i = 0; i < ours.floats.size(); i++) {
        largest = std::max(largest, double(std::fabs(ours.floats[i] - theirs.floats[i])));
        // The signal is mono, so i is also the frame. From 4000 on, half a second has passed
        // against an attack of 5 ms (40 frames), and 8000 is where the quiet part starts. Left
        // alone, the sine would peak near 0.9 here.
        if (i >= 4000 && i < 8000)
            loudPeak = std::max(loudPeak, std::fabs(ours.floats[i]));
    }
    // sox carries samples as 32-bit integers between effects: the two
    // agree to that precision, and the compressor did compress.
    EXPECT_LT(largest, 1e-6) << "zmedia and sox differ";
    EXPECT_LT(loudPeak, 0.5f) << "the loud part was not compressed";
}

// ---- changes while it runs ----

TEST_F(PluginTest, ScheduledChangeOfAControlLandsOnItsFrame)
{
    // 250 ms at 8000 Hz is frame 2000, and 2000 / 64 is 31.25: the change falls 16 frames into a
    // buffer. A host that applied it only at buffer edges would fail. The constant input of 0.25
    // and the gain of 0.5 are exact in float, so the step to 0.125 can be compared exactly.
    const Result run = RunWith("testsrc wave=silence dc=0.25 seconds=1 rate=8000 channels=2 format=float ! "
                               "ladspa plugin=amp_mono gain=1 gain@250ms=0.5 ! file location=" + Work("out.wav"),
                               {"--buffer-frames", "64", "--report", Work("report.json")});
    ASSERT_EQ(run.status, 0) << run.err;
    const AudioData out = Output(Work("out.wav"));
    ASSERT_EQ(out.Frames(), 8000);
    for (int64_t n = 0; n < 8000; n++) {
        for (int c = 0; c < 2; c++)
            ASSERT_EQ(out.floats[size_t(n * 2 + c)], n < 2000 ? 0.25f : 0.125f) << "frame " << n;
    }
    // With false as the last argument the parser does not throw on bad text but returns a
    // discarded value, which is not an object, so the next check reports it.
    const Json report = Json::parse(ReadWhole(Work("report.json")), nullptr, false);
    ASSERT_TRUE(report.is_object());
    bool listed = false;
    // All three fields must match in the same entry; other entries in the list do no harm.
    for (const Json& change : report["changes"])
        listed = listed || (change["parameter"] == "gain" && change["frame"] == 2000 && change["applied"] == true);
    EXPECT_TRUE(listed) << report["changes"].dump();
}

TEST_F(PluginTest, CtlSetIsHeardFromTheNextBuffer)
{
    // A long offline run paced by small buffers; the change is made from
    // another process while it runs.
    std::vector<std::string> args = {"run", "--no-progress", "--buffer-frames", "64",
                                     "testsrc wave=silence dc=0.25 seconds=3600 rate=8000 channels=1 format=float ! "
                                     "lv2 plugin=" + kEgAmp + " gain=0 ! file location=" + Work("out.wav")};
    // Must name the same place as the XDG_RUNTIME_DIR given to ctl below, which is fDir: the test
    // looks for the socket here and ctl connects to it there.
    const std::string socketDir = fDir + "/zmedia";
    pid_t pid = -1;
    // Also the callback's state: a status of 0 means the set has gone through and only the end of
    // the run is awaited. This relies on a fresh Result not starting with status 0.
    Result ctl;
    const Result run = Zmedia(
        args,
        [&] {
            // Done once the run has ended (a zombie until it is reaped):
            // the interrupt that follows then finds nothing to interrupt.
            if (ctl.status == 0) {
                // The state letter follows the process name, which stands in parentheses and may
                // itself hold spaces or parentheses, hence the search from the end. In "123
                // (zmedia) Z 1" the last ')' is at 11 and the state at 13. Text without a ')'
                // counts as not ended yet.
                const std::string stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
                const size_t close = stat.rfind(')');
                return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
            }
            // Once the socket is there: set, then stop from outside (the
            // run ends as a finished one).
            DIR* dir = opendir(socketDir.c_str());
            bool found = false;
            // The folder may not exist on the first calls; dir is then null, the loop does not
            // run, and the callback is simply asked again.
            while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
                const std::string name = entry->d_name;
                if (name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0) {
                    // atoi stops at the first character that is no digit, so "4321.sock" gives
                    // 4321.
                    pid = std::atoi(name.c_str());
                    found = true;
                }
            }
            if (dir != nullptr)
                closedir(dir);
            if (!found)
                return false;
            ctl = Zmedia({"ctl", "--json", std::to_string(pid), "set", "lv2", "gain=-20"}, nullptr,
                         {"XDG_RUNTIME_DIR=" + fDir});
            // A set that fails is tried again on the next call. ctl keeps the last failure, so the
            // check after the run can print why it never worked.
            if (ctl.status != 0)
                return false;
            fCtlOut = ctl.out;
            // Without this the run would go on through its 3600 seconds of signal. The callback
            // still returns false, since the run needs time to finish its file; the zombie check
            // above notices when it has.
            Zmedia({"ctl", std::to_string(pid), "stop"}, nullptr, {"XDG_RUNTIME_DIR=" + fDir});
            return false;
        },
        Environment());
    ASSERT_EQ(ctl.status, 0) << ctl.out << ctl.err;
    const Json change = Json::parse(fCtlOut, nullptr, false);
    ASSERT_TRUE(change.is_object()) << fCtlOut;
    ASSERT_TRUE(change.value("ok", false)) << fCtlOut;
    // When the change arrives depends on timing, so the expected frame cannot be written into the
    // test. The reply names it, and the output must switch on exactly that frame.
    const int64_t frame = change["frame"].get<int64_t>();
    ASSERT_EQ(run.status, 0) << run.err;
    const AudioData out = Output(Work("out.wav"));
    // Strictly greater, so at least one frame with the new gain is there to be checked.
    ASSERT_GT(out.Frames(), frame) << "the run stopped before the change";
    // -20 * 0.05 is -1, a factor of 0.1, so the level falls from 0.25 to 0.025.
    const float after = 0.25f * std::pow(10.0f, -20.0f * 0.05f);
    for (int64_t n = 0; n < out.Frames(); n++)
        ASSERT_EQ(out.floats[size_t(n)], n < frame ? 0.25f : after) << "frame " << n << " (change at " << frame << ")";
}

// ---- latency ----

TEST_F(PluginTest, PluginLatencyIsPublishedAsTheNodesLatency)
{
    // zt_latent delays by frames= and says so on its latency port: the
    // node's latency grows by exactly that much.
    auto latency = [&](int frames) -> int64_t {
        const Result run = RunWith("testsrc seconds=2 rate=1000 ! ladspa plugin=zt_latent frames=" +
                                       std::to_string(frames) + " ! file location=" + Work("out.wav"),
                                   {"--report", Work("report.json")});
        EXPECT_EQ(run.status, 0) << run.err;
        const Json report = Json::parse(ReadWhole(Work("report.json")), nullptr, false);
        for (const Json& node : report["nodes"]) {
            // -1 stands for a latency that is missing or not a number; the check that none is at
            // least 0 then catches it for the first run, and the 40000 limit for the second.
            if (node["element"] == "ladspa")
                return node["latency_us"].is_number() ? node["latency_us"].get<int64_t>() : -1;
        }
        ADD_FAILURE() << "no ladspa node in " << report.dump();
        return -1;
    };
    const int64_t none = latency(0);
    // This run has to come last: each call overwrites out.wav, and the comparison below reads the
    // file as the 40-frame run left it.
    const int64_t forty = latency(40);
    ASSERT_GE(none, 0);
    // 40 frames at 1000 Hz are 40 ms; the rest is the node's scheduling
    // latency, measured anew each run (well under that, even on a busy
    // machine).
    EXPECT_GE(forty, 40000);
    EXPECT_LT(none, 40000);
    const AudioData out = Output(Work("out.wav"));
    AudioData reference;
    std::string why;
    ASSERT_EQ(RunWith("testsrc seconds=2 rate=1000 ! file location=" + Work("ref.wav")).status, 0);
    ASSERT_TRUE(ReadAudio(Work("ref.wav"), &reference, &why)) << why;
    // Equal sizes mean the delay does not lengthen the file: silence comes in at the front, and
    // the last 40 frames of the signal drop off the end.
    ASSERT_EQ(out.shorts.size(), reference.shorts.size());
    const int channels = out.channels;
    for (size_t i = 0; i < out.shorts.size(); i++)
        ASSERT_EQ(out.shorts[i], i < size_t(40 * channels) ? 0 : reference.shorts[i - 40 * channels]) << i;
}

// ---- refusals: one clear line each, before anything runs ----

struct RefusalCase {
    const char* name;
    // Placed right after testsrc, which makes it the pipeline's second element; the expected
    // messages that say "(element 2)" depend on that.
    const char* element;
    // Only a part of the error line, searched for anywhere in it.
    const char* says;
};

void PrintTo(const RefusalCase& c, std::ostream* out)
{
    *out << c.name;
}

class RefusalTest : public PluginTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, RefusedWithOneLineAndNothingWritten)
{
    const RefusalCase& c = GetParam();
    const Result run = RunWith(std::string("testsrc seconds=0.1 ! ") + c.element + " ! file location=" + Work("out.wav"));
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(CountLines(run.err), 1) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    // The work folder must be wholly empty, so a partly written or temporary file fails the test
    // as well as an out.wav.
    EXPECT_TRUE(WorkFiles().empty()) << "something was written";
}

// Expected texts that quote a range depend on the plugin's own port limits. The misspelt gian@1s
// shows that scheduled names are checked at the start and not when their time comes.
INSTANTIATE_TEST_SUITE_P(
    Plugins, RefusalTest,
    ::testing::Values(
        RefusalCase{"below_the_range", "ladspa plugin=amp_mono gain=-1",
                    "bad value '-1' for ladspa gain: a number from 0"},
        RefusalCase{"above_the_range_with_unit", "lv2 plugin=http://lv2plug.in/plugins/eg-amp gain=30",
                    "bad value '30' for lv2 gain: a number of dB from -90 to 24"},
        RefusalCase{"not_whole", "ladspa plugin=zt_latent frames=2.5", "a whole number from 0 to 63"},
        RefusalCase{"not_a_number", "ladspa plugin=delay_5s delay_seconds=soon", "a number of s from 0 to 5"},
        RefusalCase{"unknown_control", "ladspa plugin=delay_5s delay_secnds=1",
                    "unknown control 'delay_secnds' of ladspa plugin 'delay_5s' (element 2) (did you mean "
                    "'delay_seconds'?) (it has delay_seconds, dry_wet_balance)"},
        RefusalCase{"unknown_scheduled_control", "ladspa plugin=amp_mono gian@1s=2", "unknown control 'gian'"},
        RefusalCase{"output_control", "ladspa plugin=zt_latent latency=3", "is an output: the plugin writes it"},
        RefusalCase{"missing_ladspa_plugin", "ladspa plugin=amp_mno",
                    "no LADSPA plugin 'amp_mno' (element 2) (did you mean 'amp_mono'?)"},
        RefusalCase{"missing_lv2_plugin", "lv2 plugin=http://lv2plug.in/plugins/eg-amq",
                    "no LV2 plugin 'http://lv2plug.in/plugins/eg-amq' (element 2) (did you mean 'http://lv2plug.in/plugins/eg-amp'"},
        RefusalCase{"no_plugin_given", "ladspa gain=1", "plugin"},
        RefusalCase{"needs_a_worker", "lv2 plugin=http://lv2plug.in/plugins/eg-sampler",
                    "is not supported: it needs saved state (http://lv2plug.in/ns/ext/state#loadDefaultState); it "
                    "needs a worker thread (http://lv2plug.in/ns/ext/worker#schedule)"},
        RefusalCase{"midi_ports", "lv2 plugin=http://lv2plug.in/plugins/eg-fifths",
                    "is not supported: it has port 'in' of a kind zmedia does not feed"},
        RefusalCase{"a_generator", "ladspa plugin=zt_generator", "is not supported: it has no audio input"},
        RefusalCase{"refuses_to_start", "ladspa plugin=zt_refuse", "ladspa plugin 'zt_refuse' refused to start"},
        RefusalCase{"library_that_fails_to_load", "ladspa plugin=zt_broken", "zt_broken.so failed to load"},
        RefusalCase{"lv2_library_that_fails_to_load", "lv2 plugin=urn:zmedia:test:broken",
                    "lv2 plugin 'urn:zmedia:test:broken': " ZMEDIA_TEST_LV2_DIR "/zt-broken.lv2/zt_broken.so failed to load"},
        RefusalCase{"stereo_plugin_on_three_channels", "ladspa plugin=amp_stereo channels_are=3",
                    "unknown control 'channels_are'"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// The channel rule works one way only: a mono plugin is repeated for each channel of a stereo
// input, as the formula cases show, but a plugin with two inputs is not fed from a single channel.
TEST_F(PluginTest, StereoPluginOnMonoInputIsRefusedBeforeTheRun)
{
    const Result run = RunWith("testsrc seconds=0.1 channels=1 ! ladspa plugin=amp_stereo ! file location=" +
                               Work("out.wav"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(CountLines(run.err), 1) << run.err;
    EXPECT_NE(run.err.find("ladspa plugin 'amp_stereo' has 2 audio inputs, the input has 1 channel"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(WorkFiles().empty());
}

// ---- a plugin that fails while it runs ----

struct FailureCase {
    const char* name;
    const char* element;
    const char* says;
};

void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

class RunFailureTest : public PluginTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RunFailureTest, EndsWithOneLineNamingThePluginAndTheOldOutputKept)
{
    const FailureCase& c = GetParam();
    // An output from before: a failed run leaves it as it was.
    const std::string before = "the output of an earlier run\n";
    // The file is written before the run, under the very name the run will use as its output, so
    // both a truncated and a replaced file would show.
    FILE* file = fopen(Work("out.wav").c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs(before.c_str(), file);
    fclose(file);
    const auto start = std::chrono::steady_clock::now();
    const Result run = RunWith(std::string("testsrc seconds=1 ! ") + c.element + " ! file location=" + Work("out.wav"));
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(CountLines(run.err), 1) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(ReadWhole(Work("out.wav")), before);
    // The exact set, and not just the presence of out.wav: a temporary file left by the failed run
    // would be an extra entry.
    EXPECT_EQ(WorkFiles(), std::set<std::string>{"out.wav"});
    // A bound for the whole run, far above the 0.3 s limit set in the hang case, so a plugin that
    // never returns must be given up on and not waited for.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 20.0);
}

// In both cases zmedia itself must live on to report: the test wants exit status 1 and one line,
// not a death by the plugin's signal. The hang text stops right after 0.3, so what follows the
// number is left open.
INSTANTIATE_TEST_SUITE_P(
    Plugins, RunFailureTest,
    ::testing::Values(FailureCase{"crash", "ladspa plugin=zt_crash",
                                  "plugin 'zt_crash' crashed (a segmentation fault) while processing"},
                      FailureCase{"hang", "ladspa plugin=zt_hang hang=0.3",
                                  "plugin 'zt_hang' hung (one run call took over 0.3"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// ---- list and info ----

TEST_F(PluginTest, ListShowsThePluginsWithTheirPortsAndWhyOthersAreNot)
{
    const Result list = Command({"list"});
    ASSERT_EQ(list.status, 0) << list.err;
    // Each text is searched for on its own, so the order of the sections is not checked, but the
    // spaces between columns are. The last one spans a line break and so wants zt_broken.so as the
    // first entry under its heading.
    for (const char* expected : {
             "LV2 plugins (lv2 plugin=URI in a pipeline):",
             "  http://lv2plug.in/plugins/eg-amp         1 in, 1 out  Simple Amplifier  /usr/lib/lv2/eg-amp.lv2\n",
             "    http://lv2plug.in/plugins/eg-sampler: needs saved state (http://lv2plug.in/ns/ext/state#loadDefaultState); "
             "it needs a worker thread (http://lv2plug.in/ns/ext/worker#schedule)",
             "LADSPA plugins (ladspa plugin=LABEL in a pipeline):",
             "  amp_stereo                               2 in, 2 out  Stereo Amplifier  /usr/lib/ladspa\n",
             "  zt_latent ",
             "    zt_generator: has no audio input",
             "  Failed to load:\n    " ZMEDIA_TEST_LADSPA_DIR "/zt_broken.so: ",
         })
        EXPECT_NE(list.out.find(expected), std::string::npos) << expected << "\n" << list.out;
}

TEST_F(PluginTest, InfoListsAPluginsPortsWithRangesDefaultsAndUnits)
{
    // info takes a bare URI or label without saying which kind of plugin it is; the kind has to
    // come back in the answer.
    const Result lv2 = Command({"info", kEgAmp});
    ASSERT_EQ(lv2.status, 0) << lv2.err;
    EXPECT_NE(lv2.out.find("lv2 plugin 'http://lv2plug.in/plugins/eg-amp': Simple Amplifier"), std::string::npos)
        << lv2.out;
    EXPECT_NE(lv2.out.find("  gain  (default 0)  -90 to 24 dB\n      Gain\n"), std::string::npos) << lv2.out;
    const Result ladspa = Command({"info", "zt_latent"});
    ASSERT_EQ(ladspa.status, 0) << ladspa.err;
    // The word "whole" marks a control that takes integers only, the same rule by which frames=2.5
    // is refused above.
    EXPECT_NE(ladspa.out.find("  frames  (default 0)  0 to 63, whole\n"), std::string::npos) << ladspa.out;
    EXPECT_NE(ladspa.out.find("  latency  (output, the plugin's latency in frames)"), std::string::npos)
        << ladspa.out;
    const Result unknown = Command({"info", "amp_mno"});
    EXPECT_EQ(unknown.status, 1);
}

}  // namespace
