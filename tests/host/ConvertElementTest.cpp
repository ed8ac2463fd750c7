// The converter elements between nodes (resample, remix): what they give is
// what the file sink stores with the same settings, sample for sample,
// also with a node before or after them; the summary and the report say
// where each conversion happened; and what they refuse. The monitors'
// counts are numbers of their nodes' entries in the report too.
#include "HostTestSupport.h"

#include <nlohmann/json.hpp>

#include <chrono>

namespace {

using namespace zmedia_test;

// The two ways an offline run is turned: the offline runner's one thread,
// and a thread for each node.
struct Scheduler {
    const char* name;
    const char* environment;
};
const std::vector<Scheduler> kSchedulers = {
    {"runner", "ZMEDIA_OFFLINE_SCHEDULER=runner"},
    {"threads", "ZMEDIA_OFFLINE_SCHEDULER=threads"},
};

bool SameSamples(const AudioData& a, const AudioData& b, std::string* why)
{
    if (a.rate != b.rate || a.channels != b.channels || a.Frames() != b.Frames() || a.subtype != b.subtype) {
        *why = "rate " + std::to_string(a.rate) + "/" + std::to_string(b.rate) + ", channels " +
               std::to_string(a.channels) + "/" + std::to_string(b.channels) + ", frames " +
               std::to_string(a.Frames()) + "/" + std::to_string(b.Frames());
        return false;
    }
    for (size_t i = 0; i < a.shorts.size(); i++) {
        if (a.shorts[i] != b.shorts[i]) {
            *why = "sample " + std::to_string(i) + ": " + std::to_string(a.shorts[i]) + " against " +
                   std::to_string(b.shorts[i]);
            return false;
        }
    }
    for (size_t i = 0; i < a.floats.size(); i++) {
        if (a.floats[i] != b.floats[i]) {
            *why = "sample " + std::to_string(i) + ": " + std::to_string(a.floats[i]) + " against " +
                   std::to_string(b.floats[i]);
            return false;
        }
    }
    return true;
}

TEST_F(HostTest, TheConvertersGiveWhatTheFileSinkStoresWithTheSameSettings)
{
    // A sine and noise, so that every frame and every channel differs.
    ASSERT_EQ(0, Zmedia({"run", "testsrc freq=997 amplitude=0.7 rate=44100 channels=2 seconds=0.6 ! file location=" +
                                    Work("s16.wav")})
                     .status);
    ASSERT_EQ(0, Zmedia({"run", "testsrc wave=noise amplitude=0.5 rate=48000 channels=2 seconds=0.5 format=float ! "
                                "file location=" + Work("float.wav") + " format=float"})
                     .status);
    ASSERT_EQ(0, Zmedia({"run", "testsrc freq=500 rate=48000 channels=6 seconds=0.3 ! file location=" +
                                    Work("six.wav")})
                     .status);
    struct Row {
        const char* input;
        const char* between;  // the elements between source and sink
        const char* sink;     // the same conversion as the sink's settings
        const char* says;     // the conversion, as the summary gives it
    };
    for (const Row& row : std::vector<Row>{
             {"s16.wav", "resample rate=48000", "rate=48000", "44100 -> 48000 Hz (soxr high)"},
             {"s16.wav", "resample rate=8000 quality=quick", "rate=8000 quality=quick", "44100 -> 8000 Hz (soxr quick)"},
             {"float.wav", "resample rate=44100 quality=vhq", "rate=44100 quality=vhq",
              "48000 -> 44100 Hz (soxr very-high)"},
             {"float.wav", "resample rate=192000", "rate=192000", "48000 -> 192000 Hz"},
             {"s16.wav", "remix channels=1", "channels=1", "2 -> 1 channel (mixed down)"},
             {"float.wav", "remix channels=6", "channels=6", "2 -> 6 channels (mixed up)"},
             {"six.wav", "remix channels=2", "channels=2", "6 -> 2 channels (mixed down)"},
             {"s16.wav", "remix map=2,1,0", "map=2,1,0", "2 -> 3 channels (map 2,1,0)"},
             {"s16.wav", "remix channels=1 ! resample rate=22050", "channels=1 rate=22050", "44100 -> 22050 Hz"},
             // An add-on filter before the converter keeps the source's end
             // to itself: the resampler's tail still comes.
             {"s16.wav", "ZAmplifier Factor=1 ! resample rate=96000", "rate=96000", "44100 -> 96000 Hz"},
             {"float.wav", "resample rate=32000 ! ZAmplifier Factor=1", "rate=32000", "48000 -> 32000 Hz"},
         }) {
        SCOPED_TRACE(row.between);
        const std::string source = "file location=" + Work(row.input);
        Result between = Zmedia({"run", "--report", Work("between.json"),
                                 source + " ! " + row.between + " ! file location=" + Work("between.wav")});
        ASSERT_EQ(0, between.status) << between.err;
        Result atSink = Zmedia({"run", "--report", Work("sink.json"),
                                source + " ! file location=" + Work("sink.wav") + " " + row.sink});
        ASSERT_EQ(0, atSink.status) << atSink.err;
        AudioData a, b;
        std::string why;
        ASSERT_TRUE(ReadAudio(Work("between.wav"), &a, &why)) << why;
        ASSERT_TRUE(ReadAudio(Work("sink.wav"), &b, &why)) << why;
        EXPECT_TRUE(SameSamples(a, b, &why)) << why;
        // The summary says which element converted, and the report's node
        // entry holds the same text; the sink converted nothing.
        EXPECT_NE(std::string::npos, between.err.find(row.says)) << between.err;
        EXPECT_EQ(std::string::npos, between.err.find("converted output:")) << between.err;
        const nlohmann::json report = nlohmann::json::parse(ReadWhole(Work("between.json")));
        const nlohmann::json sinkReport = nlohmann::json::parse(ReadWhole(Work("sink.json")));
        std::string joined;
        for (const auto& node : report["nodes"]) {
            if (node["role"] == "filter" && node["conversion"].is_string()) {
                joined += (joined.empty() ? "" : "; ") + node["conversion"].get<std::string>();
                EXPECT_NE(std::string::npos, between.err.find("  converted at " + node["name"].get<std::string>() +
                                                              " (element " + std::to_string(node["position"].get<int>()) +
                                                              "): " + node["conversion"].get<std::string>() + "\n"))
                    << between.err;
            } else {
                EXPECT_TRUE(node["conversion"].is_null()) << node.dump();
            }
        }
        EXPECT_TRUE(report["output"]["conversion"].is_null());
        // The sink's run converted the same, at its sink (in the order the
        // converter takes: the mix first when it leaves fewer channels).
        EXPECT_EQ(sinkReport["nodes"].back()["conversion"], sinkReport["output"]["conversion"]);
        EXPECT_NE(std::string::npos, sinkReport["output"]["conversion"].get<std::string>().find(row.says));
        EXPECT_NE(std::string::npos, joined.find(row.says)) << joined;
        EXPECT_EQ(report["output"]["rate"], sinkReport["output"]["rate"]);
        EXPECT_EQ(report["output"]["channels"], sinkReport["output"]["channels"]);
        EXPECT_EQ(report["accounting"]["ok"], true);
        EXPECT_EQ(report["accounting"]["sink_frames"].get<int64_t>(), a.Frames());
    }
}

// The analyser, too, waited for an end the add-on filter before it never
// passed on. On the runner the host's notice of the end is the last thing
// queued in the run: the run ends once it was handled, with the last
// spectrum.
TEST_F(HostTest, AHostNodeAfterAnAddOnFilterSeesTheEndOfTheInput)
{
    for (const Scheduler& scheduler : kSchedulers) {
        SCOPED_TRACE(scheduler.name);
        Result result = Zmedia({"run", "--report", Work("report.json"), "testsrc seconds=1 ! ZAmplifier ! spectrum ! null"},
                               nullptr, {scheduler.environment});
        ASSERT_EQ(0, result.status) << result.err;
        const nlohmann::json report = nlohmann::json::parse(ReadWhole(Work("report.json")));
        EXPECT_EQ(report["accounting"]["ok"], true);
        // 44100 frames, a hop of 4096: a spectrum for each frame start in it.
        EXPECT_EQ(report["accounting"]["sink_frames"].get<int64_t>(), (44100 + 4095) / 4096);
    }
}

// Small buffers and a converter that gives four frames for one: it waits
// for its output's buffers while the source's wait for its own ones sits
// behind it. On the runner that wait of the source ends with its buffers
// queued at the converter, and the source goes on once they are home: the
// run is not taken for a blocked one.
TEST_F(HostTest, AConverterThatWaitsForItsOutputsBuffersKeepsTheSourceGoing)
{
    for (const Scheduler& scheduler : kSchedulers) {
        SCOPED_TRACE(scheduler.name);
        Result result = Zmedia({"run", "--buffer-frames", "100", "--report", Work("report.json"),
                                "testsrc seconds=1 ! resample rate=192000 ! ZAmplifier ! ZAmplifier ! null"},
                               nullptr, {scheduler.environment});
        ASSERT_EQ(0, result.status) << result.err;
        const nlohmann::json report = nlohmann::json::parse(ReadWhole(Work("report.json")));
        EXPECT_EQ(report["accounting"]["ok"], true);
        EXPECT_EQ(report["accounting"]["source_frames"].get<int64_t>(), 44100);
        EXPECT_EQ(report["accounting"]["sink_frames"].get<int64_t>(), 192000);
        EXPECT_NE(std::string::npos, result.err.find("resample: 44100 frames in, 192000 out")) << result.err;
    }
}

TEST_F(HostTest, TheConvertersRefuseWhatTheyCannotDo)
{
    const std::string in = "testsrc seconds=0.1 channels=2 ! ";
    struct Row {
        std::string pipeline;
        const char* says;
    };
    for (const Row& row : std::vector<Row>{
             {in + "resample ! null", "'resample' (element 2) needs rate=HZ"},
             {in + "resample rate=0 ! null", "bad value '0' for resample rate: a whole number of Hz from 1 to 768000"},
             {in + "resample rate=44.1k ! null", "bad value '44.1k' for resample rate"},
             {in + "resample rate=48000 quality=best ! null", "bad value 'best' for resample quality: quick, low"},
             {in + "resample rate=48000 channels=1 ! null", "unknown setting 'channels' of 'resample' (element 2)"},
             {in + "remix ! null", "'remix' (element 2) needs channels=N or map=C,C,..."},
             {in + "remix rate=48000 ! null", "unknown setting 'rate' of 'remix' (element 2)"},
             {in + "remix channels=0 ! null", "bad value '0' for remix channels"},
             {in + "remix map=1,x ! null", "bad value '1,x' for remix map"},
             {in + "remix map=1,3 ! null", "'remix' (element 2): the map names channel 3 and the input has 2"},
             {in + "remix channels=3 ! null", "'remix' (element 2): no usual mix from 2 to 3 channels"},
             {in + "remix map=1 channels=2 ! null", "the map gives 1 channels and channels= asks for 2"},
             {"resample rate=48000 ! null", "'resample' (element 1) converts audio between nodes"},
             {in + "remix channels=1", "'remix' (element 2) converts audio between nodes"},
             {in + "spectrum ! resample rate=48000 ! null", "cannot connect 'spectrum' (element 2) to 'resample'"},
         }) {
        SCOPED_TRACE(row.pipeline);
        Result result = Zmedia({"run", row.pipeline});
        EXPECT_EQ(1, result.status) << result.err;
        EXPECT_NE(std::string::npos, result.err.find(row.says)) << result.err;
        EXPECT_EQ(1, CountLines(result.err)) << result.err;
    }
}

// What a monitor painted and passed on unpainted: the summary's line, and
// numbers under named keys of its node in the report, which add up to the
// buffers it got.
TEST_F(HostTest, TheMonitorsCountsAreFieldsOfTheirNodes)
{
    Result result = Zmedia({"run", "--report", Work("report.json"),
                            "testsrc seconds=1 ! spectrum ! ZSonogram ! ZSpectrogram ! null"});
    ASSERT_EQ(0, result.status) << result.err;
    const nlohmann::json report = nlohmann::json::parse(ReadWhole(Work("report.json")));
    int monitors = 0;
    for (const auto& node : report["nodes"]) {
        const std::string name = node["name"].get<std::string>();
        SCOPED_TRACE(name);
        if (name != "ZSonogram" && name != "ZSpectrogram") {
            EXPECT_TRUE(node["painted_buffers"].is_null());
            EXPECT_TRUE(node["unpainted_buffers"].is_null());
            continue;
        }
        monitors++;
        ASSERT_TRUE(node["painted_buffers"].is_number_integer()) << node.dump();
        ASSERT_TRUE(node["unpainted_buffers"].is_number_integer()) << node.dump();
        const int64_t painted = node["painted_buffers"].get<int64_t>();
        const int64_t unpainted = node["unpainted_buffers"].get<int64_t>();
        EXPECT_EQ(painted + unpainted, node["buffers_in"].get<int64_t>());
        EXPECT_GE(painted, 1);
        EXPECT_NE(std::string::npos,
                  result.err.find(name + ": painted " + std::to_string(painted) + (painted == 1 ? " buffer" : " buffers") +
                                  ", forwarded " + std::to_string(unpainted) + " unpainted"))
            << result.err;
    }
    EXPECT_EQ(monitors, 2);
}

// A node after the converter (or the analyser) that never gives its
// buffers back stalls the run, which ends as stalled; the element neither
// waits out its own buffer wait (10 s) nor holds up the teardown for the
// buffers held. On the runner nothing is left to run once the element holds
// the rest of the input, its tail and the stop: the run ends then, naming
// the holder; with threads it ends by the stall limit.
TEST_F(HostTest, AConverterOrAnalyserBeforeANodeThatKeepsItsBuffersEndsAsStalled)
{
    struct Element {
        const char* pipeline;
        const char* holder;  // what the runner's line says of the holder
    };
    for (const Element& element : std::vector<Element>{
             {"testsrc seconds=1 ! resample rate=48000 ! ZHoarder ! null", "'ZHoarder' (element 3) holds 8 buffers"},
             {"testsrc seconds=1 ! spectrum hop=441 ! ZSpectrumHoarder ! null",
              "'ZSpectrumHoarder' (element 3) holds 32 buffers"},
         }) {
        for (const Scheduler& scheduler : kSchedulers) {
            SCOPED_TRACE(std::string(element.pipeline) + ", " + scheduler.name);
            const bool runner = &scheduler == &kSchedulers[0];
            const auto begin = std::chrono::steady_clock::now();
            Result result = Zmedia({"run", "--addon-path", ZMEDIA_TEST_FAULTY_ADDON_DIR, "--stall-timeout", "1",
                                    "--no-progress", "--buffer-frames", "100", element.pipeline},
                                   nullptr, {scheduler.environment});
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            EXPECT_EQ(1, result.status) << result.err;
            if (runner)
                EXPECT_EQ(std::string("zmedia: error: stalled: nothing left to run: ") + element.holder +
                              "; the source sent 44100 frames, the sink wrote 0\n",
                          result.err);
            else
                EXPECT_NE(std::string::npos, result.err.find("zmedia: error: stalled: no progress for 1 s"))
                    << result.err;
            EXPECT_LT(seconds, 8.0) << result.err;
        }
    }
}

}  // namespace
