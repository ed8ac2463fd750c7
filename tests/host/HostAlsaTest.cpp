// Live audio through ALSA without hardware: each test writes a private
// ALSA configuration (ALSA_CONFIG_PATH, in place of the system's) whose
// devices are plugins: a file PCM over a null one keeps what is played, a
// file PCM with an infile records a known signal, and the test device
// (AlsaTestDevice.c) has one rate and format, and can under- or overrun,
// be suspended, or fail after a number of frames.
#include "HostTestSupport.h"

#include <fstream>

namespace {

using namespace zmedia_test;

// The signal the recorded device gives: sample i (interleaved) is never 0
// and identifies i.
float Known(size_t i)
{
    return float(1 + (i * 7919) % 65521) / 65536.0f;
}

// What the test device's capture gives: frame n, channel c.
float Counter(size_t n, unsigned c)
{
    return float(int16_t((n * 7 + c) % 32000)) / 32768.0f;
}

// The samples of a stereo recording of the test device that are not its
// counter signal.
size_t CounterMismatches(const AudioData& data)
{
    size_t wrong = 0;
    for (size_t n = 0; n < size_t(data.Frames()); n++)
        for (unsigned c = 0; c < 2; c++)
            wrong += data.floats[n * 2 + c] != Counter(n, c);
    return wrong;
}

std::vector<char> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class HostAlsa : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        fDevices = Work("../devices");
        ASSERT_EQ(0, mkdir(fDevices.c_str(), 0755));
        // A second of the known signal, stereo float, for the recorded
        // device to read.
        std::vector<float> known(48000 * 2);
        for (size_t i = 0; i < known.size(); i++)
            known[i] = Known(i);
        std::ofstream(fDevices + "/known.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(known.data()), std::streamsize(known.size() * sizeof(float)));
        const std::string d = fDevices;
        const std::string test = "pcm_type.ztest { lib \"" ZMEDIA_TEST_ALSA_DEVICE "\" }\n";
        std::ofstream config(fDevices + "/asound.conf");
        config << test
               << "pcm.!default { type file; slave.pcm { type null }; file \"" << d << "/default.raw\"; format raw;"
                  " hint.description \"what is played is kept\" }\n"
               << "pcm.played { type file; slave.pcm { type null }; file \"" << d << "/played.raw\"; format raw;"
                  " hint.description \"kept in played.raw\" }\n"
               << "pcm.recorded { type file; slave.pcm { type null }; file \"/dev/null\"; infile \"" << d
               << "/known.raw\"; format raw; hint.description \"the known signal\" }\n"
               << "pcm.fixed48 { type ztest; rate 48000; channels 2; file \"" << d << "/fixed48.raw\";"
                  " hint.description \"48 kHz s16 only\" }\n"
               << "pcm.xruns { type ztest; rate 48000; channels 2; file \"" << d << "/xruns.raw\"; xrun 4800 }\n"
               << "pcm.dies { type ztest; rate 48000; channels 2; file \"" << d << "/dies.raw\"; fail 9600 }\n"
               << "pcm.suspends { type ztest; rate 48000; channels 2; file \"" << d << "/suspends.raw\"; suspend 4800 }\n"
               << "pcm.stuck { type ztest; rate 48000; channels 2; file \"" << d << "/stuck.raw\"; suspend 4800;"
                  " stuck 1 }\n";
        ASSERT_TRUE(config.good());
        fEnvironment = {"ALSA_CONFIG_PATH=" + fDevices + "/asound.conf"};
    }

    Result Run(const std::vector<std::string>& args) { return Zmedia(args, nullptr, fEnvironment); }

    std::string fDevices;
    std::vector<std::string> fEnvironment;
};

// A file played to a device: what the device got is the file, sample for
// sample (float, as the device takes it), after whatever silence led in.
TEST_F(HostAlsa, AFilePlaysToTheDeviceSampleForSample)
{
    AudioData input = MakeInput(Sample::kFloat, 2, 12000, 7);
    input.rate = 48000;
    WriteAudio(Work("in.wav"), input);
    Result result = Run({"run", "--realtime", "-v", "file location=" + Work("in.wav") + " ! alsa device=played"});
    ASSERT_EQ(0, result.status) << result.err;
    const std::vector<char> bytes = ReadBytes(fDevices + "/played.raw");
    ASSERT_EQ(0u, bytes.size() % sizeof(float));
    std::vector<float> played(bytes.size() / sizeof(float));
    memcpy(played.data(), bytes.data(), bytes.size());
    size_t first = 0;
    while (first < played.size() && played[first] == 0.0f)
        first++;
    ASSERT_EQ(played.size() - first, input.floats.size()) << result.err;
    size_t wrong = 0;
    for (size_t i = 0; i < input.floats.size(); i++)
        wrong += played[first + i] != input.floats[i];
    EXPECT_EQ(0u, wrong) << "of " << input.floats.size() << " samples";
    EXPECT_NE(std::string::npos, result.err.find("-> ALSA played (float on the device, period 1024, buffer 4096 frames)"))
        << result.err;
    EXPECT_NE(std::string::npos, result.err.find("    alsa: ")) << result.err;
    EXPECT_NE(std::string::npos, result.err.find(", 0 underruns")) << result.err;
}

// Recording a known signal: every sample, in order, in buffers of the
// device's period unless asked otherwise.
TEST_F(HostAlsa, RecordingKeepsTheKnownSignal)
{
    struct Row {
        std::vector<std::string> options;
        const char* period;
        long long buffers;
    } rows[] = {
        {{}, "period 1024", 12000 / 1024 + 1},
        {{"--buffer-frames", "2048"}, "period 1024", 12000 / 2048 + 1},
        {{}, "period 256", 12000 / 256 + 1},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = {"run", "--realtime", "-v"};
        args.insert(args.end(), row.options.begin(), row.options.end());
        const std::string period = std::string(row.period).substr(7);
        args.push_back("alsa device=recorded period=" + period + " channels=2 seconds=0.25 ! file location=" +
                       Work("rec.wav"));
        SCOPED_TRACE(args.back());
        Result result = Run(args);
        ASSERT_EQ(0, result.status) << result.err;
        AudioData data;
        std::string why;
        ASSERT_TRUE(ReadAudio(Work("rec.wav"), &data, &why)) << why;
        EXPECT_EQ(2, data.channels);
        EXPECT_EQ(48000, data.rate);
        ASSERT_EQ(12000, data.Frames());
        size_t wrong = 0;
        for (size_t i = 0; i < data.floats.size(); i++)
            wrong += data.floats[i] != Known(i);
        EXPECT_EQ(0u, wrong) << "of " << data.floats.size() << " samples";
        EXPECT_NE(std::string::npos, result.err.find(row.period)) << result.err;
        EXPECT_NE(std::string::npos,
                  result.err.find("    alsa: " + std::to_string(row.buffers) + " buffers sent, 0 overruns"))
            << result.err;
    }
}

// A live graph between two devices runs its control threads (the two
// alsa elements', the filter's and the clock's) on the real-time FIFO
// policy, below the kernel's interrupt threads (policy priority 50): with
// no server between, they are the ones that keep the device fed.
TEST_F(HostAlsa, LiveThreadsRunRealTimeBelowTheInterruptThreads)
{
    if (!MayHaveRealTime())
        GTEST_SKIP() << "needs root or a real-time limit";
    std::vector<ThreadSeen> threads;
    struct stat played = {};
    Result result = Zmedia({"run", "--realtime", "-v",
                            "alsa device=recorded channels=2 seconds=0.5 ! ZAmplifier Factor=1 ! alsa device=played"},
                           [&] {
                               // Once the stream flows, the threads are as the run makes them:
                               // looked at until the four are real-time or the run ends.
                               if (stat((fDevices + "/played.raw").c_str(), &played) != 0 || played.st_size == 0)
                                   return RunEnded();
                               const std::vector<ThreadSeen> now = ThreadsOf(fRunning);
                               auto count = [&](bool fifo) {
                                   return std::count_if(now.begin(), now.end(), [&](const ThreadSeen& t) {
                                       return (!fifo || t.policy == SCHED_FIFO) &&
                                              (t.name == "alsa" || t.name == "ZAmplifier" || t.name == "System clock");
                                   });
                               };
                               if (count(false) == 4)
                                   threads = now;
                               if (count(true) < 4 && !RunEnded())
                                   return false;
                               return WaitUntil([&] { return RunEnded(); }, 20.0);
                           },
                           fEnvironment);
    ASSERT_EQ(0, result.status) << result.err;
    ASSERT_FALSE(threads.empty()) << result.err;
    std::vector<ThreadSeen> nodes;
    std::string seen;
    for (const ThreadSeen& thread : threads) {
        if (thread.name == "alsa" || thread.name == "ZAmplifier" || thread.name == "System clock")
            nodes.push_back(thread);
        seen += thread.name + " policy " + std::to_string(thread.policy) + " priority " +
                std::to_string(thread.priority) + "\n";
    }
    ASSERT_EQ(4u, nodes.size()) << seen;
    for (const ThreadSeen& node : nodes) {
        SCOPED_TRACE(node.name);
        EXPECT_EQ(SCHED_FIFO, node.policy) << seen;
        EXPECT_GT(node.priority, 0) << seen;
        EXPECT_LT(node.priority, 50) << seen;
    }
    EXPECT_EQ(std::string::npos, result.err.find("without real-time scheduling")) << result.err;
}

// A device of one rate: a stream at another is resampled to it, and the
// summary says so; a recording asked at another fails with the rate the
// device has.
TEST_F(HostAlsa, ARateTheDeviceLacksIsResampledForPlaybackAndRefusedForCapture)
{
    Result played = Run({"run", "--realtime",
                         "testsrc seconds=0.5 rate=44100 channels=2 freq=1000 amplitude=0.5 ! alsa device=fixed48"});
    ASSERT_EQ(0, played.status) << played.err;
    EXPECT_NE(std::string::npos, played.err.find("converted output: 44100 -> 48000 Hz (soxr high)")) << played.err;
    EXPECT_NE(std::string::npos, played.err.find("ALSA fixed48 (s16 on the device")) << played.err;
    const std::vector<char> bytes = ReadBytes(fDevices + "/fixed48.raw");
    std::vector<int16_t> samples(bytes.size() / 2);
    memcpy(samples.data(), bytes.data(), samples.size() * 2);
    // Half a second at 48 kHz, stereo, a little of it the resampler's.
    EXPECT_NEAR(double(samples.size() / 2), 24000.0, 64.0);
    // 1 kHz at 48 kHz: two zero crossings every 48 frames.
    size_t crossings = 0;
    for (size_t f = 1001; f < 21000 && 2 * f < samples.size(); f++)
        crossings += (samples[2 * (f - 1)] < 0) != (samples[2 * f] < 0);
    EXPECT_NEAR(double(crossings), 20000.0 / 24.0, 2.0);

    Result refused = Run({"run", "--realtime", "alsa device=fixed48 rate=44100 seconds=0.5 ! file location=" +
                                                    Work("out.wav")});
    EXPECT_EQ(1, refused.status);
    EXPECT_EQ(1, CountLines(refused.err)) << refused.err;
    EXPECT_NE(std::string::npos,
              refused.err.find("zmedia: error: the ALSA device 'fixed48' refuses 44100 Hz (it takes 48000 Hz)"))
        << refused.err;
    EXPECT_EQ(std::set<std::string>{}, WorkFiles());
}

// An under- or overrun (EPIPE) or a suspend (ESTRPIPE) is recovered from,
// counted in the summary and the report, and the samples go on: every
// frame reaches the device, and the capture's counter signal has no gap.
TEST_F(HostAlsa, XrunsAndSuspendsAreRecoveredAndCounted)
{
    for (const std::string device : {"xruns", "suspends"}) {
        SCOPED_TRACE(device);
        Result played = Run({"run", "--realtime", "--report", Work("play.json"),
                             "testsrc seconds=0.3 rate=48000 channels=2 ! alsa device=" + device});
        ASSERT_EQ(0, played.status) << played.err;
        EXPECT_NE(std::string::npos, played.err.find(", 1 underrun\n")) << played.err;
        EXPECT_NE(std::string::npos, ReadWhole(Work("play.json")).find("\"underruns\": 1")) << ReadWhole(Work("play.json"));
        EXPECT_EQ(size_t(14400 * 2 * 2), ReadBytes(fDevices + "/" + device + ".raw").size());

        Result recorded = Run({"run", "--realtime", "--report", Work("rec.json"),
                               "alsa device=" + device + " seconds=0.3 ! file location=" + Work("rec.wav")});
        ASSERT_EQ(0, recorded.status) << recorded.err;
        EXPECT_NE(std::string::npos, recorded.err.find("    alsa: 15 buffers sent, 1 overrun;")) << recorded.err;
        EXPECT_NE(std::string::npos, ReadWhole(Work("rec.json")).find("\"overruns\": 1")) << ReadWhole(Work("rec.json"));
        AudioData data;
        std::string why;
        ASSERT_TRUE(ReadAudio(Work("rec.wav"), &data, &why)) << why;
        EXPECT_EQ(14400, data.Frames());
        EXPECT_EQ(0u, CounterMismatches(data));
        for (const char* file : {"play.json", "rec.json", "rec.wav"})
            unlink(Work(file).c_str());
    }
}

// A device that stays suspended ends the run with one line instead of
// spinning on its recovery.
TEST_F(HostAlsa, ADeviceThatDoesNotRecoverEndsTheRun)
{
    Result playing = Run({"run", "--realtime", "testsrc seconds=0.3 rate=48000 channels=2 ! alsa device=stuck"});
    EXPECT_EQ(1, playing.status);
    EXPECT_EQ("zmedia: error: 'alsa' (element 2): the ALSA device 'stuck' does not recover from a suspend\n", playing.err);
    Result recording = Run({"run", "--realtime", "alsa device=stuck seconds=0.3 ! file location=" + Work("rec.wav")});
    EXPECT_EQ(1, recording.status);
    EXPECT_EQ(1, CountLines(recording.err)) << recording.err;
    EXPECT_EQ(0u, recording.err.find("zmedia: error: the ALSA device 'stuck' does not recover from a suspend; "))
        << recording.err;
}

// A device that fails mid-run: one line, exit 1; a recording keeps what
// was captured, whole and in order, when asked, and nothing otherwise.
TEST_F(HostAlsa, ADeviceThatFailsMidRunEndsTheRunWithOneLine)
{
    Result played = Run({"run", "--realtime", "testsrc seconds=1 rate=48000 channels=2 ! alsa device=dies"});
    EXPECT_EQ(1, played.status);
    EXPECT_EQ(1, CountLines(played.err)) << played.err;
    EXPECT_NE(std::string::npos,
              played.err.find("zmedia: error: 'alsa' (element 2): the ALSA device 'dies' failed during playback: "
                              "Input/output error"))
        << played.err;

    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "kept" : "not kept");
        std::vector<std::string> args = {"run", "--realtime"};
        if (keep)
            args.push_back("--keep-partial");
        args.push_back("alsa device=dies seconds=2 ! file location=" + Work("rec.wav"));
        Result result = Run(args);
        EXPECT_EQ(1, result.status);
        EXPECT_EQ(1, CountLines(result.err)) << result.err;
        EXPECT_NE(std::string::npos,
                  result.err.find("zmedia: error: the ALSA device 'dies' failed during the recording: "
                                  "Input/output error; "))
            << result.err;
        if (!keep) {
            EXPECT_NE(std::string::npos, result.err.find("nothing was kept")) << result.err;
            EXPECT_EQ(std::set<std::string>{}, WorkFiles());
            continue;
        }
        AudioData data;
        std::string why;
        ASSERT_TRUE(ReadAudio(Work("rec.wav"), &data, &why)) << why;
        // The device failed after 9600 frames, read a period at a time.
        ASSERT_GE(data.Frames(), 9600);
        EXPECT_LT(data.Frames(), 9600 + 1024);
        EXPECT_NE(std::string::npos, result.err.find("; kept the " + std::to_string(data.Frames()) + " frames ("))
            << result.err;
        EXPECT_EQ(0u, CounterMismatches(data));
        unlink(Work("rec.wav").c_str());
    }
}

TEST_F(HostAlsa, BadDeviceNamesAndSettingsAreOneLineErrors)
{
    struct Row {
        std::string pipeline;
        bool realtime;
        const char* says;
    } rows[] = {
        {"alsa device=nosuch seconds=1 ! null", true, "no ALSA capture device 'nosuch' (zmedia devices lists them)"},
        {"testsrc seconds=1 ! alsa device=nosuch", true, "no ALSA playback device 'nosuch' (zmedia devices lists them)"},
        {"testsrc seconds=1 ! alsa device=hw:9", true, "no ALSA playback device 'hw:9'"},
        {"alsa device=plughw:9,0 ! null", true, "no ALSA capture device 'plughw:9,0'"},
        {"testsrc seconds=1 ! alsa device=plug:nosuch", true, "no ALSA playback device 'plug:nosuch'"},
        {"testsrc seconds=1 ! alsa device=", true, "bad value '' for alsa device"},
        {"alsa device=fixed48 channels=1 ! null", true, "the ALSA device 'fixed48' takes 2 channels, not 1"},
        {"testsrc seconds=1 channels=1 ! alsa device=fixed48", true, "the ALSA device 'fixed48' takes 2 channels"},
        {"alsa period=8 ! null", true, "from 16 to 1048576"},
        {"alsa period=1024 buffer=1024 ! null", true, "at least two periods (2048 frames)"},
        {"alsa device=recorded seconds=1 ! null", false, "'alsa' (element 1) is live audio: add --realtime"},
        {"alsa frobnicate=1 ! null", true, "unknown setting 'frobnicate'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pipeline);
        std::vector<std::string> args = {"run"};
        if (row.realtime)
            args.push_back("--realtime");
        args.push_back(row.pipeline);
        Result result = Run(args);
        EXPECT_NE(0, result.status);
        EXPECT_EQ(1, CountLines(result.err)) << result.err;
        EXPECT_NE(std::string::npos, result.err.find(row.says)) << result.err;
    }
}

// The devices of the configuration, with their channels and rates; a
// backend asked for that cannot be reached fails the command.
TEST_F(HostAlsa, DevicesListsTheConfigurationsDevices)
{
    Result result = Run({"devices", "alsa"});
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_EQ("", result.err);
    EXPECT_NE(std::string::npos, result.out.find("ALSA devices (alsa device=NAME):\n")) << result.out;
    EXPECT_NE(std::string::npos, result.out.find("  fixed48   records 2, plays 2, 48000 Hz  48 kHz s16 only\n"))
        << result.out;
    EXPECT_NE(std::string::npos, result.out.find("  recorded  records ")) << result.out;
    EXPECT_NE(std::string::npos, result.out.find("  played    records ")) << result.out;
    EXPECT_NE(std::string::npos, result.out.find(", any rate  kept in played.raw\n")) << result.out;
    EXPECT_EQ(std::string::npos, result.out.find("JACK")) << result.out;

    Result all = Zmedia({"devices"}, nullptr, {fEnvironment[0], "JACK_DEFAULT_SERVER=zmedia-none-" + std::to_string(getpid())});
    EXPECT_EQ(0, all.status) << all.err;
    EXPECT_NE(std::string::npos, all.out.find("JACK ports: none: no JACK server 'zmedia-none-")) << all.out;
    EXPECT_NE(std::string::npos, all.out.find("  fixed48 ")) << all.out;
    EXPECT_NE(std::string::npos, all.out.find("PipeWire nodes")) << all.out;

    Result jack = Zmedia({"devices", "jack"}, nullptr, {fEnvironment[0], "JACK_DEFAULT_SERVER=zmedia-none-" + std::to_string(getpid())});
    EXPECT_EQ(1, jack.status);
    EXPECT_EQ("", jack.out);
    EXPECT_EQ(1, CountLines(jack.err)) << jack.err;
    EXPECT_NE(std::string::npos, jack.err.find("zmedia: error: JACK ports: no JACK server 'zmedia-none-")) << jack.err;

    Result bad = Run({"devices", "oss"});
    EXPECT_EQ(2, bad.status);
    EXPECT_NE(std::string::npos, bad.err.find("no backend 'oss' (jack, alsa or pipewire)")) << bad.err;
}

// 'info alsa' gives the element's settings from its declaration.
TEST_F(HostAlsa, InfoShowsTheSettings)
{
    Result result = Run({"info", "alsa"});
    ASSERT_EQ(0, result.status) << result.err;
    for (const char* line : {"  device=NAME  text, default default\n",
                             "  period=1024  a whole number of samples from 16 to 1048576, default 1024\n",
                             "  buffer=N  a whole number of samples from 32 to 4194304\n",
                             "  rate=HZ (first)  a whole number of Hz from 1 to 768000\n",
                             "  seconds=10 (first)  a number of seconds from 0 to 86400, default 10\n"})
        EXPECT_NE(std::string::npos, result.out.find(line)) << line << result.out;
}

}  // namespace
