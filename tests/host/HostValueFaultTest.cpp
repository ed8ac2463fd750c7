// What zmedia does with values at the edges: discrete parameters given
// numbers outside their values, sample rates a float cannot carry or a
// file cannot store, numbers too small for a normal double, control
// characters in names and paths, a real-time run's last buffer, and
// pipelines and elements of very many parts.
#include "ZmediaChild.h"

#include "core/Pipeline.h"

#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <fstream>

namespace {

using zmedia_test::ChildResult;

// Feeds edge values to the zmedia binary and checks how it ends: exit status 0 with the right
// output, or status 1 with an exact piece of the error text. Most tests build a pipeline string,
// hand it to the fixture's Run, which starts a child process and collects its status, time and
// standard error, then look into the files it left in the work folder. The WAV helpers make inputs
// with a chosen rate and read back the rate of an output. ParseDouble and ParsePipeline are also
// called directly, in the test's own process.
class ValueFaultTest : public zmedia_test::ZmediaFixture {
protected:
    // A 16-bit mono WAV of `frames` silent frames whose header claims `rate`.
    std::string WavWithRate(const std::string& name, uint32_t rate, uint32_t frames = 100)
    {
        // WAV numbers are little-endian, so the bytes are pushed lowest first by shifting; the
        // result does not depend on the host's byte order.
        auto put32 = [](std::string* s, uint32_t v) {
            for (int i = 0; i < 4; i++)
                s->push_back(char((v >> (8 * i)) & 0xff));
        };
        auto put16 = [](std::string* s, uint16_t v) {
            s->push_back(char(v & 0xff));
            s->push_back(char(v >> 8));
        };
        std::string body = "WAVEfmt ";
        // The length of the fmt chunk: the six fields that follow take 2 + 2 + 4 + 4 + 2 + 2 = 16
        // bytes. Adding a field means changing this number too.
        put32(&body, 16);
        put16(&body, 1);
        put16(&body, 1);
        put32(&body, rate);
        // Bytes per second, at 2 bytes a frame. The product is made in 64 bits and then cut to 32:
        // 2147483647 gives 4294967294, which still fits, while a rate of 2147483648 or more would
        // wrap.
        put32(&body, uint32_t(uint64_t(rate) * 2));
        put16(&body, 2);
        put16(&body, 16);
        body += "data";
        put32(&body, frames * 2);
        body += std::string(frames * 2, '\0');
        std::string file = "RIFF";
        // The RIFF size counts everything after itself. The body already starts with "WAVE", so
        // its whole length is the right number: 236 for 100 frames, 36 bytes of headers and 200 of
        // samples.
        put32(&file, uint32_t(body.size()));
        file += body;
        const std::string path = Work(name);
        // The stream is a temporary, so it is flushed and closed at the end of this statement; the
        // file is complete before a child process opens it.
        std::ofstream(path, std::ios::binary) << file;
        return path;
    }

    // Gives -1 when libsndfile cannot open the file, which the tests use as the sign that a
    // refused run left no readable output.
    int RateOf(const std::string& path)
    {
        // libsndfile wants the format field to be zero when a file is opened for reading, hence
        // the cleared struct.
        SF_INFO info = {};
        SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
        if (file == nullptr)
            return -1;
        sf_close(file);
        return info.samplerate;
    }
};

// ---- discrete parameters ----

struct DiscreteCase {
    const char* value;
    bool accepted;
};

TEST_F(ValueFaultTest, DiscreteParameterTakesItsValuesOnly)
{
    // 256, -256 and 512 have a low byte of zero, so a parser that narrowed the number to 8 bits
    // before checking it would take them for 0. The values 2 and -1 would become true if merely
    // tested for being non-zero.
    const DiscreteCase cases[] = {{"256", false}, {"-256", false}, {"512", false}, {"2", false}, {"-1", false},
                                  {"1", true},    {"0", true},     {"true", true}, {"off", true}};
    for (const DiscreteCase& c : cases) {
        ChildResult result = Run(std::string("testsrc seconds=0.05 ! ZOffset Automatic=") + c.value + " ! null");
        if (c.accepted) {
            EXPECT_EQ(result.status, 0) << c.value << ": " << result.err;
        } else {
            EXPECT_EQ(result.status, 1) << c.value << " was taken";
            // The match stops after "takes ", so the list of accepted values may be worded
            // differently without breaking this test.
            EXPECT_NE(result.err.find(std::string("bad value '") + c.value + "' for ZOffset Automatic: takes "),
                      std::string::npos)
                << result.err;
        }
    }
}

// ---- sample rates ----

TEST_F(ValueFaultTest, RatesAreKeptExactlyOrRefusedWithTheRealValue)
{
    // A float has 24 significant bits. 16777217 is 2^24 + 1 and rounds to 16777216; 2147483647 is
    // 2^31 - 1 and rounds up to 2147483648. 16777216 itself is exact, so it marks the last rate
    // before the gaps begin.
    struct FileRate {
        uint32_t rate;
        const char* error;  // null: kept
    } const files[] = {
        {16777217, "its rate of 16777217 Hz cannot be kept exactly (the nearest rate carried is 16777216 Hz)"},
        {2147483647, "its rate of 2147483647 Hz cannot be kept exactly (the nearest rate carried is 2147483648 Hz)"},
        {16777216, nullptr},
        {7, nullptr},
    };
    for (const FileRate& f : files) {
        const std::string in = WavWithRate("in" + std::to_string(f.rate) + ".wav", f.rate);
        // Each rate has its own output name, so a file written for an earlier case cannot stand in
        // for one that a later case should or should not have made.
        const std::string out = Work("out" + std::to_string(f.rate) + ".wav");
        ChildResult result = Run("file location=" + in + " ! ZAmplifier ! file location=" + out);
        if (f.error == nullptr) {
            EXPECT_EQ(result.status, 0) << f.rate << ": " << result.err;
            EXPECT_EQ(RateOf(out), int(f.rate));
        } else {
            EXPECT_EQ(result.status, 1) << f.rate;
            EXPECT_NE(result.err.find(f.error), std::string::npos) << result.err;
            EXPECT_EQ(RateOf(out), -1) << "no output";
        }
    }
    struct TestRate {
        // Kept as text because the same spelling goes into the pipeline, the file name and the
        // expected message.
        const char* rate;
        int written;  // -1: refused
    } const generated[] = {{"1.5", -1}, {"44100.25", -1}, {"0.5", -1}, {"1", 1}, {"768000", 768000}};
    for (const TestRate& t : generated) {
        const std::string out = Work(std::string("gen") + t.rate + ".wav");
        ChildResult result = Run(std::string("testsrc seconds=1 rate=") + t.rate + " ! file location=" + out);
        if (t.written < 0) {
            EXPECT_EQ(result.status, 1) << t.rate;
            EXPECT_NE(result.err.find(std::string("bad value '") + t.rate + "' for testsrc rate: a whole number"),
                      std::string::npos)
                << result.err;
        } else {
            EXPECT_EQ(result.status, 0) << t.rate << ": " << result.err;
            EXPECT_EQ(RateOf(out), t.written) << t.rate;
        }
    }
}

// ---- numbers and text at the edges ----

TEST_F(ValueFaultTest, NumbersTooSmallForANormalDoubleAreNumbers)
{
    // Apart from negative zero and the last value, the smallest normal double, these are
    // subnormal. strtod may set ERANGE for a subnormal result just as it does for overflow, so a
    // parser that refuses on ERANGE alone would fail here.
    for (const char* factor : {"1e-320", "-0", "4.9e-324", "2.2250738585072014e-308"}) {
        ChildResult result = Run(std::string("testsrc seconds=0.05 ! ZAmplifier Factor=") + factor + " ! null");
        EXPECT_EQ(result.status, 0) << factor << ": " << result.err;
    }
    // The first two overflow a double, whose largest value is about 1.8e308; the other two are
    // spellings strtod accepts, so they need a refusal of their own.
    for (const char* factor : {"1e400", "-1e400", "nan", "inf"}) {
        ChildResult result = Run(std::string("testsrc seconds=0.05 ! ZAmplifier Factor=") + factor + " ! null");
        EXPECT_EQ(result.status, 1) << factor;
        EXPECT_NE(result.err.find("not a number"), std::string::npos) << factor << ": " << result.err;
    }
    double value = 1.0;
    ASSERT_TRUE(zmedia::host::ParseDouble("1e-320", &value));
    // Rules out a tiny value being flushed to zero on the way.
    EXPECT_GT(value, 0.0);
    EXPECT_FALSE(zmedia::host::ParseDouble("1e309", &value));
}

TEST_F(ValueFaultTest, ControlCharactersInNamesAndPathsAreQuotedInMessages)
{
    struct Case {
        std::string pipeline;
        std::string shown;  // how the error line shows the bad part
    } const cases[] = {
        {"testsrc ! ZAmp\x1b[31mlifier ! null", "'ZAmp\\e[31mlifier'"},
        {"testsrc ! Z\aBell ! null", "'Z\\aBell'"},
        {"file location=" + Work("in\x1b]0;title\a.wav") + " ! null", "in\\e]0;title\\a.wav"},
        {"testsrc ! file location=" + Work("out\x7f\x01.xyz"), "out\\x7f\\x01.xyz"},
        // A newline inside quotes is part of the value, not a blank.
        {"file location='" + Work("two\nlines.wav") + "' ! null", "two\\nlines.wav"},
    };
    for (const Case& c : cases) {
        ChildResult result = Run(c.pipeline);
        EXPECT_EQ(result.status, 1) << c.shown;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        // The count above allows one newline; this loop leaves out the last character, so a
        // newline anywhere but at the end fails here. With an empty message, size() - 1 wraps to
        // the largest size_t and substr still gives an empty string. The cast keeps bytes from
        // 0x80 up from looking negative where char is signed.
        for (char ch : result.err.substr(0, result.err.size() - 1))
            EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f)
                << "raw control character " << int(ch) << " in: " << result.err;
        EXPECT_NE(result.err.find(c.shown), std::string::npos) << result.err;
    }
}

// ---- time ----

// The last buffer of a real-time run goes out ahead of its time; the run
// lasts until its end has been played. A lower bound, not a speed claim.
TEST_F(ValueFaultTest, RealtimeRunWaitsOutItsLastBuffer)
{
    ChildResult result = Run("testsrc rate=100 seconds=1 ! ZAmplifier ! null", {"--realtime"});
    ASSERT_EQ(result.status, 0) << result.err;
    // The time runs from just before the fork until the child is reaped, so start-up and the 5 ms
    // polling can only lengthen it.
    EXPECT_GE(result.seconds, 1.0) << "a 1-second run ended early";
}

// A chain of hundreds of filters builds, runs and ends right: every
// sample arrives as it left (an amplifier's factor is 1 unless set), and
// every filter reports the latency notices it sent upstream.
TEST_F(ValueFaultTest, AChainOfHundredsOfFiltersRunsEveryFrameThrough)
{
    constexpr int kFilters = 400;
    std::string pipeline = "testsrc seconds=2";
    for (int i = 0; i < kFilters; i++)
        pipeline += " ! ZAmplifier";
    pipeline += " ! file location=" + Work("chain.wav");
    ChildResult chained = Run(pipeline, {"--report", Work("chain.json")});
    ASSERT_EQ(chained.status, 0) << chained.err;
    ChildResult direct = Run("testsrc seconds=2 ! file location=" + Work("direct.wav"));
    ASSERT_EQ(direct.status, 0) << direct.err;

    auto samples = [](const std::string& path, SF_INFO* info) {
        std::vector<short> all;
        SNDFILE* file = sf_open(path.c_str(), SFM_READ, info);
        if (file == nullptr)
            return all;
        all.resize(size_t(info->frames) * size_t(info->channels));
        // sf_read_short counts single samples, not frames. The vector is first sized from the
        // header to make room, then cut to what was really read, so a short file shows up as a
        // size mismatch.
        all.resize(size_t(sf_read_short(file, all.data(), sf_count_t(all.size()))));
        sf_close(file);
        return all;
    };
    SF_INFO chainInfo = {}, directInfo = {};
    const std::vector<short> through = samples(Work("chain.wav"), &chainInfo);
    const std::vector<short> reference = samples(Work("direct.wav"), &directInfo);
    // Two seconds at 44100 Hz. Without this check, two empty or unreadable files would compare as
    // equal.
    ASSERT_EQ(directInfo.frames, 88200);
    EXPECT_EQ(chainInfo.frames, directInfo.frames);
    EXPECT_EQ(chainInfo.channels, directInfo.channels);
    ASSERT_EQ(through.size(), reference.size());
    EXPECT_TRUE(through == reference);

    std::ifstream in(Work("chain.json"));
    const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t counted = 0;
    for (size_t at = report.find("\"latency_notices\": "); at != std::string::npos;
         at = report.find("\"latency_notices\": ", at + 1)) {
        // Looks at the first character of the value: a digit from 1 to 9 means a count above zero,
        // while "0" is passed over. If the text ended right after the key, this would read the
        // string's terminator and count nothing.
        const char next = report[at + std::strlen("\"latency_notices\": ")];
        if (next >= '1' && next <= '9')
            counted++;
    }
    EXPECT_EQ(counted, size_t(kFilters)) << "filters that told their producer a latency";
}

// A stall in a long chain names where the buffers are held without
// listing every node, in one line. With a thread per node the host only
// sees that nothing moves for the stall limit (the one-thread runner's
// exact line: OfflineStallTest).
TEST_F(ValueFaultTest, StallMessageOfALongChainStaysShort)
{
    std::string pipeline = "testsrc seconds=1";
    for (int i = 0; i < 6; i++)
        pipeline += " ! ZAmplifier";
    pipeline += " ! ZHoarder ! null";
    ChildResult result = Zmedia({"run", "--addon-path", ZMEDIA_TEST_ADDON_DIR, "--addon-path",
                                 ZMEDIA_TEST_FAULTY_ADDON_DIR, "--no-progress", "--stall-timeout", "0.5", pipeline},
                                {{"ASAN_OPTIONS=detect_leaks=0", "ZMEDIA_OFFLINE_SCHEDULER=threads"}});
    ASSERT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("stalled: no progress for"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("are held downstream by 'ZAmplifier' (element 2), 'ZAmplifier' (element 3), "
                              "'ZAmplifier' (element 4), 'ZAmplifier' (element 5) and 3 more"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

// ---- many parts ----

// Elements and settings come in any number; a repeated key is found
// wherever it stands.
TEST(PipelineParts, VeryManySettingsAndElementsParse)
{
    std::vector<std::string> words = {"testsrc"};
    for (int i = 0; i < 100000; i++)
        words.push_back("k" + std::to_string(i) + "=1");
    words.push_back("!");
    words.push_back("null");
    std::vector<zmedia::host::Element> elements;
    std::string error;
    ASSERT_TRUE(zmedia::host::ParsePipeline(words, &elements, &error)) << error;
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(elements[0].settings.size(), 100000u);

    // Two places before the end is just ahead of the "!", so the repeat still belongs to testsrc.
    // It follows k99999, not its twin, so comparing neighbours would miss it.
    words.insert(words.end() - 2, "k99998=2");
    EXPECT_FALSE(zmedia::host::ParsePipeline(words, &elements, &error));
    EXPECT_EQ(error, "'k99998' is set twice in 'testsrc' (element 1)");

    std::string line = "testsrc";
    for (int i = 0; i < 10000; i++)
        line += " ! ZAmplifier Factor=1";
    line += " ! null";
    // Here the whole pipeline is one word, where the calls above passed one word per token. The
    // elements vector is reused, so leftovers from the earlier parses would spoil the count of
    // 10002: the source, 10000 filters and the sink.
    ASSERT_TRUE(zmedia::host::ParsePipeline({line}, &elements, &error)) << error;
    EXPECT_EQ(elements.size(), 10002u);
    EXPECT_EQ(elements.back().position, 10002);
}

}  // namespace
