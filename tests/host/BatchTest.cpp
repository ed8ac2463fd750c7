// zmedia batch: outputs the same, byte for byte, as single 'zmedia run's;
// odd names; each failing file told alone while the others are done; the
// journal after a SIGKILL and Ctrl-C, and --resume from it; shards that
// split the inputs disjointly and cover them. The batch runs in this
// process where it can (RunBatch), the references and the signals through
// the zmedia binary.
#include "ZmediaChild.h"

#include "addons/AddOnScan.h"
#include "batch/Batch.h"
#include "core/StopRequest.h"
#include "graph/RunPipeline.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/mount.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace {

using namespace zmedia::host;
using zmedia_test::ChildOptions;
using zmedia_test::ChildResult;
using zmedia_test::ReadWholeFile;

// The pipeline's quoting, for the reference runs: a single quote closed,
// given in double quotes, opened again.
std::string Quote(const std::string& value)
{
    // Doubling a backslash would not do here, so the quote goes in by switching quote styles: it's
    // becomes 'it'"'"'s'. A value without single quotes is merely wrapped, and an empty one gives
    // ''.
    std::string out = "'";
    for (char c : value)
        out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
    return out + "'";
}

// A last piece with no newline after it still counts as a line, and a closing newline adds no
// empty one: "a\n\nb" and "a\n\nb\n" both give "a", "" and "b", and an empty text gives nothing.
// The SIGKILL test needs this, since a journal cut in the middle of a record must show its stump
// as a line.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Every file below `folder` (names as paths relative to it), hidden ones too.
void FilesBelow(const std::string& folder, const std::string& prefix, std::set<std::string>* out)
{
    DIR* dir = opendir(folder.c_str());
    // A folder that is not there adds nothing and is no error, so a caller sees it as an empty
    // set.
    if (dir == nullptr)
        return;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // Without this the walk would enter the folder itself and its parent, and not end.
        if (name == "." || name == "..")
            continue;
        const std::string path = folder + "/" + name;
        struct stat info;
        // lstat does not follow links, so a symbolic link to a folder is listed as a single name
        // and cannot lead the walk out of the tree or round in a circle.
        if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            FilesBelow(path, prefix + name + "/", out);
        else
            out->insert(prefix + name);
    }
    closedir(dir);
}

// The helpers make up one round: MakeInput writes the sources, Options sets up a quiet batch over
// them, RunBatch or the zmedia binary does the work, and then Reference and Journals give what the
// outputs and the records are held against. Work names a path in the test's own folder.
class Batch : public zmedia_test::ZmediaFixture {
public:
    // The failure cases make their inputs through these.
    using ZmediaFixture::Work;

    void SetUp() override
    {
        ZmediaFixture::SetUp();
        // This process's own runs keep their state where the children do.
        fEnvironment.emplace_back(std::make_unique<ScopedEnv>("XDG_CACHE_HOME", fCache.c_str()));
        fEnvironment.emplace_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", fData.c_str()));
        fEnvironment.emplace_back(std::make_unique<ScopedEnv>("XDG_STATE_HOME", (fDir + "/state").c_str()));
        fEnvironment.emplace_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", fDir.c_str()));
    }

    // A 16-bit stereo test signal, its own for each seed, at `path`.
    void MakeInput(const std::string& path, int seed, double seconds = 0.3, const std::string& format = "s16")
    {
        // The signal is written under a plain name first and then renamed, because the location
        // goes into the pipeline text unquoted: a path with blanks, quotes or a newline would be
        // read as something else there.
        const std::string plain = fDir + "/made.wav";
        RunRequest request;
        char settings[160];
        // Seed 2 gives 200 + 74 = 274 Hz, amplitude 0.5 and DC 0.03. The amplitude digit stays
        // within 3 to 8 and the DC digit within 1 to 8, so the two add up to 0.88 at most, below
        // full scale. They repeat for larger seeds; the frequency does not, and keeps the signals
        // apart.
        snprintf(settings, sizeof settings, "testsrc seconds=%g channels=2 freq=%d amplitude=0.%d dc=0.0%d", seconds,
                 200 + 37 * seed, 3 + seed % 6, 1 + seed % 8);
        request.pipeline = {std::string(settings) + " ! file location=" + plain + " format=" + format};
        request.options.quiet = true;
        request.options.progress = false;
        request.options.control = false;
        const RunResult made = RunPipeline(request);
        // A failed ASSERT returns from this helper alone. The test that called it goes on, with
        // the failure recorded and the input missing.
        ASSERT_EQ(made.status, 0) << made.error;
        const std::string::size_type slash = path.rfind('/');
        if (slash != std::string::npos)
            MakeFolders(path.substr(0, slash));
        // rename replaces a file already at the path, and works within one file system only, so
        // inputs have to lie on the one that holds fDir. The full-disk test keeps its inputs off
        // the small mount accordingly.
        ASSERT_EQ(rename(plain.c_str(), path.c_str()), 0) << path << ": " << strerror(errno);
    }

    static void MakeFolders(const std::string& path)
    {
        // Starting at 1 keeps the leading slash from naming an empty folder. For "/a/b" the loop
        // makes "/a" at position 2 and "/a/b" at position 4. The result of mkdir is not looked at,
        // since a folder that exists already fails there too and is just as good.
        for (std::string::size_type at = 1; at <= path.size(); at++) {
            if (at == path.size() || path[at] == '/')
                mkdir(path.substr(0, at).c_str(), 0755);
        }
    }

protected:
    BatchOptions Options(const std::string& inner, const std::vector<std::string>& inputs, const std::string& out) const
    {
        BatchOptions options;
        options.inner = inner;
        options.innerGiven = true;
        options.operands = inputs;
        options.outDirectory = out;
        // With three jobs the files may finish in another order than they started, so the tests
        // look records up by input and not by their place in the journal.
        options.jobs = 3;
        options.run.quiet = true;
        options.run.progress = false;
        options.addOnPaths = {ZMEDIA_TEST_ADDON_DIR};
        return options;
    }

    // What one 'zmedia run' of the same pipeline writes for `input`.
    std::string Reference(const std::string& input, const std::string& inner, const std::string& sink,
                          const std::vector<std::string>& extra = {}, const std::string& sinkSettings = "")
    {
        // The reference reads a copy under a plain name: the batch's own
        // quoting of odd names is what is under test.
        const std::string::size_type dot = input.rfind('.');
        // The last dot starts an extension only when no slash follows it. In "a.b/c" the dot
        // belongs to the folder, so the copy gets ".wav", as it does for a file simply named "-".
        const bool named = dot != std::string::npos && input.find('/', dot) == std::string::npos;
        const std::string copy = fDir + "/reference-in" + (named ? input.substr(dot) : std::string(".wav"));
        const std::string out = fDir + "/reference-out." + sink;
        std::ofstream(copy, std::ios::binary) << ReadWholeFile(input);
        std::string pipeline = "file location=" + Quote(copy) + (inner.empty() ? "" : " ! " + inner);
        // An inner pipeline for "f32" ends in a node that writes the file itself, so the location
        // becomes a further setting of that last node: "... ! frames location='...'". In the other
        // cases a file node is added behind it, and only that one takes sinkSettings.
        if (sink == "f32")
            pipeline += " location=" + Quote(out);
        else
            pipeline += " ! file location=" + Quote(out) + sinkSettings;
        std::vector<std::string> args = {"run", "-q", "--addon-path", ZMEDIA_TEST_ADDON_DIR};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(pipeline);
        const ChildResult result = Zmedia(args);
        // An EXPECT and not an ASSERT: a function that returns a value cannot use the latter.
        // After a failed run the bytes returned are whatever the output file holds, and the
        // caller's comparison reports again.
        EXPECT_EQ(result.status, 0) << result.err;
        const std::string bytes = ReadWholeFile(out);
        // Both names are used again by the next call, which must not find an old output in its
        // way.
        unlink(out.c_str());
        unlink(copy.c_str());
        return bytes;
    }

    // Each record of every journal below `out`, by input.
    std::map<std::string, std::vector<JournalRecord>> Journals(const std::string& out) const
    {
        // Records keep the order they have in their journal, so with a single journal front() is
        // the first thing told about an input and back() the latest, after any number of resumed
        // runs. Several journals are read in the order of their names.
        std::map<std::string, std::vector<JournalRecord>> byInput;
        const std::string folder = BatchStateDirectory(out);
        for (const std::string& name : FilesIn(folder)) {
            // rfind with position 0 looks at the start of the name alone; whatever else lies in
            // the state folder is passed over.
            if (name.rfind("journal-", 0) != 0)
                continue;
            for (const JournalRecord& record : ReadJournal(folder + "/" + name))
                byInput[record.input].push_back(record);
        }
        return byInput;
    }

    // Kept in the fixture and not in SetUp, so that the variables are held through the body of the
    // test, where RunBatch runs in this process.
    std::vector<std::unique_ptr<ScopedEnv>> fEnvironment;
};

// The name becomes a part of the test's own name, so it may hold only letters, digits and
// underscores.
struct InnerCase {
    const char* name;
    const char* inner;
    // Given to Reference as its sink too, where "f32" chooses how the pipeline is ended.
    const char* extension;  // of the outputs
};

class BatchPipelines : public Batch, public ::testing::WithParamInterface<InnerCase> {};

// The inputs: a folder with a subfolder, names with blanks, quotes, a
// newline and a byte that is not UTF-8, the output folder inside the input
// folder (holding an old output that must not be read, also when the output
// folder itself is named as an input), and one file named a second time
// under another spelling.
TEST_P(BatchPipelines, OutputsAreThoseOfSingleRuns)
{
    const InnerCase& c = GetParam();
    const std::string in = Work("in");
    const std::vector<std::string> names = {"plain.wav", "sub/with blank.wav", "sub/it's \"quoted\".wav",
                                            "line\nbreak.wav", "bad\xff\xfe byte.wav", "sub/deeper/x.wav"};
    // Each file has a signal of its own, so an output written under another input's name would not
    // match its reference.
    for (size_t i = 0; i < names.size(); i++)
        MakeInput(in + "/" + names[i], int(i));
    const std::string out = in + "/out";
    MakeInput(out + "/stale.wav", 9);  // inside the output folder: never an input

    BatchOptions options = Options(c.inner, {in, Work("in/./plain.wav"), out + "/"}, out);
    StopRequest stop;
    const BatchResult result = RunBatch(options, &stop, {});
    ASSERT_EQ(result.status, 0) << result.error;
    EXPECT_EQ(result.counts.total, int64_t(names.size())) << "each file once, none from the output folder";
    EXPECT_EQ(result.counts.done, int64_t(names.size()));

    // Only the extension changes, and the folders below the input folder are kept:
    // "sub/deeper/x.wav" gives "sub/deeper/x.f32" in the frames case. The stale file must still be
    // there, and must have no second output made from it.
    std::set<std::string> expected = {"stale.wav"};
    for (const std::string& name : names)
        expected.insert(name.substr(0, name.rfind('.')) + "." + c.extension);
    std::set<std::string> made;
    FilesBelow(out, "", &made);
    // The state files are taken out by name, so any other hidden file, such as a temporary one
    // left behind, still makes the sets differ.
    for (const std::string& name : FilesIn(BatchStateDirectory(out)))
        made.erase(".zmedia-batch/" + name);
    EXPECT_EQ(made, expected);

    const auto journals = Journals(out);
    EXPECT_EQ(journals.size(), names.size());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string input = in + "/" + name;
        const std::string output = out + "/" + name.substr(0, name.rfind('.')) + "." + c.extension;
        const std::string bytes = ReadWholeFile(output);
        // An empty output would equal an empty reference if both runs wrote nothing; this rules
        // that out before the comparison.
        ASSERT_FALSE(bytes.empty());
        // Compared inside EXPECT_TRUE, so that a mismatch does not print two whole binary files.
        EXPECT_TRUE(bytes == Reference(input, c.inner, c.extension)) << "not the single run's output";
        // The journal gives the paths back exactly, whatever their bytes.
        ASSERT_EQ(journals.count(input), 1u);
        const JournalRecord& record = journals.at(input).front();
        EXPECT_EQ(record.status, "ok");
        EXPECT_EQ(record.output, output);
        EXPECT_NEAR(record.audioSeconds, 0.3, 1e-9);
    }
    // Every line of the journal is one JSON object, also for odd names.
    for (const std::string& line : Lines(ReadWholeFile(JournalPath(out, 0, 1))))
        EXPECT_TRUE(nlohmann::json::parse(line, nullptr, false).is_object()) << line;
}

// The last case ends in frames, which writes the output itself, so it also covers a batch that has
// to hand the location to the inner pipeline's own last node.
INSTANTIATE_TEST_SUITE_P(Inner, BatchPipelines,
                         ::testing::Values(InnerCase{"gain", "ZAmplifier Factor=0.7", "wav"},
                                           InnerCase{"dc", "ZOffset Automatic=true", "wav"},
                                           InnerCase{"gain_and_dc", "ZAmplifier Factor=0.7 ! ZOffset Automatic=true",
                                                     "wav"},
                                           InnerCase{"analyser_to_frames", "spectrum fft=512 hop=256 ! frames", "f32"}),
                         [](const ::testing::TestParamInfo<InnerCase>& info) { return std::string(info.param.name); });

// The journal's figures are the run's: the output's peak and the DC the
// offset node measured, per channel.
TEST_F(Batch, TheJournalHoldsTheLevelAndTheMeasuredDc)
{
    const std::string in = Work("in");
    for (int i = 0; i < 4; i++)
        MakeInput(in + "/f" + std::to_string(i) + ".wav", 2);  // amplitude 0.5, DC 0.03
    BatchOptions options = Options("ZOffset Automatic=true", {in}, Work("out"));
    StopRequest stop;
    ASSERT_EQ(RunBatch(options, &stop, {}).status, 0);
    // A batch that is not split counts as shard 0 of 1, and its journal is named so.
    const std::vector<std::string> lines = Lines(ReadWholeFile(JournalPath(Work("out"), 0, 1)));
    ASSERT_EQ(lines.size(), 4u);
    for (const std::string& line : lines) {
        // Parsed in the throwing form, unlike the check for odd names above: a line that is not
        // JSON ends the test here.
        const nlohmann::json record = nlohmann::json::parse(line);
        ASSERT_EQ(record["dc"].size(), 2u) << line;
        ASSERT_EQ(record["peak"].size(), 2u) << line;
        for (int ch = 0; ch < 2; ch++) {
            // 274 Hz over 0.3 s is 82.2 periods. The last one is cut short, so the mean over the
            // file need not be exactly 0.03, and 0.002 is allowed either way.
            EXPECT_NEAR(record["dc"][ch].get<double>(), 0.03, 2e-3) << line;
            // The peak is that of the output. With its offset the input reaches about 0.53, so a
            // value within 0.002 of 0.5 also shows that the DC was taken off before the level was
            // measured.
            EXPECT_NEAR(record["peak"][ch].get<double>(), 0.5, 2e-3) << line;
        }
    }
}

TEST_F(Batch, TypeFormatAndNameTemplateChooseTheOutput)
{
    MakeInput(Work("in/a.wav"), 1);
    BatchOptions options = Options("ZAmplifier Factor=0.7", {Work("in")}, Work("out"));
    options.type = "flac";
    options.format = "s24";
    // For in/a.wav, named through its folder, {dir} is empty, {stem} is "a" and {ext} follows the
    // type and not the input, which makes a-quieter.flac.
    options.nameTemplate = "{dir}{stem}-quieter.{ext}";
    StopRequest stop;
    const BatchResult result = RunBatch(options, &stop, {});
    ASSERT_EQ(result.status, 0) << result.error;
    const std::string bytes = ReadWholeFile(Work("out/a-quieter.flac"));
    ASSERT_FALSE(bytes.empty());
    // The settings start with a blank because Reference puts them straight after the closing quote
    // of the location.
    EXPECT_TRUE(bytes == Reference(Work("in/a.wav"), "ZAmplifier Factor=0.7", "flac", {}, " format=s24"))
        << "the single run with type=flac format=s24 differs";
}

// Each make adds one bad input beside three good ones, and the test's counts of 1 failed and 3
// done rest on that. It may also change the options, which reach it before the batch is run.
struct FailureCase {
    const char* name;
    std::function<void(Batch*, const std::string& in, BatchOptions*)> make;  // makes the bad input
    const char* input;   // its name below in/
    // Looked for inside the reason and not compared with the whole of it, so the system's or a
    // node's wording around it may vary.
    const char* reason;  // a part of its journal's reason
};

class BatchFailures : public Batch, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BatchFailures, EachIsToldAloneAndTheOthersAreDone)
{
    const FailureCase& c = GetParam();
    const std::string in = Work("in");
    for (int i = 0; i < 3; i++)
        MakeInput(in + "/good" + std::to_string(i) + ".wav", i);
    // The options have to exist before make is called, since some cases add an operand or set the
    // type in them.
    BatchOptions options = Options("ZAmplifier Factor=0.7", {in}, Work("out"));
    c.make(this, in, &options);
    char* text = nullptr;
    size_t size = 0;
    FILE* messages = open_memstream(&text, &size);
    StopRequest stop;
    const BatchResult result = RunBatch(options, &stop, {nullptr, messages});
    // Closing the stream is what brings text and size up to date; reading them earlier could give
    // a part or nothing. The buffer then belongs to the caller, hence the free after the copy.
    fclose(messages);
    const std::string told(text, size);
    free(text);
    EXPECT_EQ(result.status, 1) << result.error;
    EXPECT_EQ(result.counts.failed, 1);
    EXPECT_EQ(result.counts.done, 3);
    const std::string bad = in + "/" + c.input;
    // Found at position 0, so nothing is said before it, and together with the single newline
    // counted next this makes it the one message of the whole batch.
    EXPECT_EQ(told.find("zmedia: batch: failed: " + bad + ": "), 0u) << told;
    EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;
    const auto journals = Journals(Work("out"));
    ASSERT_EQ(journals.count(bad), 1u);
    EXPECT_EQ(journals.at(bad).front().status, "failed");
    EXPECT_NE(journals.at(bad).front().reason.find(c.reason), std::string::npos) << journals.at(bad).front().reason;
    for (int i = 0; i < 3; i++) {
        const std::string good = in + "/good" + std::to_string(i) + ".wav";
        ASSERT_EQ(journals.count(good), 1u);
        EXPECT_EQ(journals.at(good).front().status, "ok");
        // The type holds for the whole batch, so in the FLAC case the good files end in .flac as
        // well.
        const std::string extension = options.type.empty() ? "wav" : options.type;
        EXPECT_FALSE(ReadWholeFile(Work("out/good" + std::to_string(i) + "." + extension)).empty());
    }
}

// All of these are found out at different points: before anything is opened, when the input is
// read, when the graph is connected, or at the output. In every case the batch has to go on to the
// other files.
INSTANTIATE_TEST_SUITE_P(
    Inputs, BatchFailures,
    ::testing::Values(
        FailureCase{"missing",
                    [](Batch*, const std::string& in, BatchOptions* o) { o->operands.push_back(in + "/missing.wav"); },
                    "missing.wav", "No such file"},
        FailureCase{"empty", [](Batch*, const std::string& in, BatchOptions*) { std::ofstream(in + "/empty.wav"); },
                    "empty.wav", "cannot read input"},
        FailureCase{"not_audio",
                    [](Batch*, const std::string& in, BatchOptions*) {
                        std::ofstream(in + "/notes.wav") << "these are notes, not sound\n";
                    },
                    "notes.wav", "cannot read input"},
        FailureCase{"truncated",
                    [](Batch* b, const std::string& in, BatchOptions*) {
                        b->MakeInput(in + "/cut.wav", 4);
                        // By the sizes noted in the full-disk test, 0.3 s comes to about 53 KB.
                        // Cut at 20000 bytes, the file keeps its header, which still promises the
                        // full length, and less than half of the sound.
                        ASSERT_EQ(truncate((in + "/cut.wav").c_str(), 20000), 0);
                    },
                    "cut.wav", "truncated"},
        FailureCase{"a_node_refuses_the_format",
                    [](Batch* b, const std::string& in, BatchOptions* o) {
                        // A float input cannot reach a FLAC file through the
                        // amplifier; 16-bit ones can.
                        b->MakeInput(in + "/float.wav", 5, 0.3, "float");
                        o->type = "flac";
                    },
                    "float.wav", "cannot connect"},
        FailureCase{"output_exists",
                    [](Batch* b, const std::string& in, BatchOptions*) {
                        b->MakeInput(in + "/kept.wav", 6);
                        // An ofstream does not make folders, so the output folder has to be there
                        // before the user's file can be put in it.
                        b->MakeFolders(b->Work("out"));
                        std::ofstream(b->Work("out/kept.wav")) << "the user's own";
                    },
                    "kept.wav", "exists"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(Batch, AnExistingOutputIsLeftAsItWasUnlessOverwriteIsGiven)
{
    MakeInput(Work("in/a.wav"), 1);
    MakeFolders(Work("out"));
    std::ofstream(Work("out/a.wav")) << "the user's own";
    StopRequest stop;
    BatchOptions options = Options("ZAmplifier Factor=0.7", {Work("in")}, Work("out"));
    // The status is 1 because the only file failed, and the content is checked afterwards, since a
    // failure told after the file had been emptied would give the same status.
    EXPECT_EQ(RunBatch(options, &stop, {}).status, 1);
    EXPECT_EQ(ReadWholeFile(Work("out/a.wav")), "the user's own");
    options.overwrite = true;
    EXPECT_EQ(RunBatch(options, &stop, {}).status, 0);
    EXPECT_TRUE(ReadWholeFile(Work("out/a.wav")) == Reference(Work("in/a.wav"), "ZAmplifier Factor=0.7", "wav"));
}

// A graph that stalls fails each file with the stall's reason, in time,
// and the batch goes through all of them.
TEST_F(Batch, AStalledGraphFailsEachFileAndTheBatchGoesOn)
{
    for (int i = 0; i < 3; i++)
        MakeInput(Work("in/f" + std::to_string(i) + ".wav"), i);
    BatchOptions options = Options("ZHoarder", {Work("in")}, Work("out"));
    options.addOnPaths.push_back(ZMEDIA_TEST_FAULTY_ADDON_DIR);
    // Three files and three jobs, so all of them can stand still at the same time and the test
    // need not wait once for each.
    options.run.stallSeconds = 0.3;
    options.run.bufferFrames = 100;
    StopRequest stop;
    // The one progress line is drawn while they wait.
    char* text = nullptr;
    size_t size = 0;
    FILE* progress = open_memstream(&text, &size);
    const BatchResult result = RunBatch(options, &stop, {progress, nullptr});
    fclose(progress);
    const std::string drawn(text, size);
    free(text);
    // The inputs are 0.9 s together, or 0.00025 h, so the figure reads 0.00 whether or not failed
    // files are counted in it.
    EXPECT_NE(drawn.find("/3 files, 0.00 h of audio, "), std::string::npos) << drawn;
    EXPECT_NE(drawn.find(" failed"), std::string::npos) << drawn;
    // A carriage return to the first column, then ESC [ K, which erases to the end of the line:
    // four bytes in all. A message printed next starts on an empty line.
    EXPECT_EQ(drawn.substr(drawn.size() - 4), "\r\x1b[K") << "the line is cleared at the end";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.counts.failed, 3);
    for (const auto& [input, records] : Journals(Work("out"))) {
        EXPECT_EQ(records.front().status, "failed") << input;
        EXPECT_NE(records.front().reason.find("stalled"), std::string::npos) << records.front().reason;
    }
    // The state folder is the only thing allowed, hidden names included, so a temporary file left
    // by a stalled run would be seen.
    EXPECT_TRUE(FilesIn(Work("out")) == std::set<std::string>{".zmedia-batch"}) << "an output was left";
}

// A full disk fails the file that does not fit; the small ones are written,
// and nothing half-written stays.
TEST_F(Batch, AFullDiskFailsTheFileThatDoesNotFit)
{
    const std::string small = Work("small");
    mkdir(small.c_str(), 0755);
    // Mounting needs rights that an ordinary user mostly lacks; the test is then skipped and not
    // failed.
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=400k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(errno);
    for (int i = 0; i < 3; i++)
        MakeInput(Work("in/small" + std::to_string(i) + ".wav"), i, 0.2);  // 35 KB each
    MakeInput(Work("in/large.wav"), 3, 4.0);                               // 706 KB
    BatchOptions options = Options("ZAmplifier Factor=0.7", {Work("in")}, small + "/out");
    // One job keeps the large file from taking room while a small one is being written. The three
    // small ones need about 105 KB of the 400, and the large one cannot fit even alone. A small
    // file that comes after it fits only once the large one's part has been removed.
    options.jobs = 1;
    StopRequest stop;
    const BatchResult result = RunBatch(options, &stop, {});
    std::set<std::string> left;
    FilesBelow(small + "/out", "", &left);
    const auto journals = Journals(small + "/out");
    // All that the checks need has been read by now, as the files go with the mount. It is taken
    // down before the first ASSERT, which could otherwise leave the test with the mount still in
    // place.
    umount2(small.c_str(), MNT_DETACH);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.counts.failed, 1);
    EXPECT_EQ(result.counts.done, 3);
    ASSERT_EQ(journals.count(Work("in/large.wav")), 1u);
    EXPECT_NE(journals.at(Work("in/large.wav")).front().reason.find("No space left"), std::string::npos)
        << journals.at(Work("in/large.wav")).front().reason;
    EXPECT_EQ(left.count("large.wav"), 0u);
    // What may stay is the state folder's files and the small outputs; a temporary name for the
    // large file would be caught here even though "large.wav" itself is absent.
    for (const std::string& name : left)
        EXPECT_TRUE(name.rfind(".zmedia-batch/", 0) == 0 || name.rfind("small", 0) == 0) << "left: " << name;
}

// Shards: a fixed split, whatever order the inputs were named in; disjoint,
// and together every input once. Their journals make one summary.
TEST_F(Batch, ShardsAreDisjointCoverEveryInputAndMergeIntoOneSummary)
{
    std::vector<std::string> names;
    for (int i = 0; i < 17; i++) {
        // The files are spread over five folders, so f7 lies in in/c. The numbers have to differ
        // across folders too: a file named by an absolute path goes to the output folder under its
        // file name alone, and two equal names would collide there.
        names.push_back(Work("in/" + std::string(1, char('a' + i % 5)) + "/f" + std::to_string(i) + ".wav"));
        MakeInput(names.back(), i, 0.05);
    }
    BatchOptions forward = Options("ZAmplifier Factor=0.7", names, Work("out"));
    std::vector<std::string> reversed(names.rbegin(), names.rend());
    BatchOptions backward = Options("ZAmplifier Factor=0.7", reversed, Work("out"));
    std::vector<BatchItem> plan, other;
    std::string error;
    ASSERT_TRUE(PlanBatch(forward, &plan, &error)) << error;
    ASSERT_TRUE(PlanBatch(backward, &other, &error)) << error;
    ASSERT_EQ(plan.size(), names.size());
    // With 20 shards for 17 files at least three are empty, and a count of 1 must give the whole
    // plan.
    for (int count : {1, 2, 3, 7, 20}) {
        // A multiset, so that an input given to two shards shows up twice; a plain set would hide
        // it and test only that nothing is missing.
        std::multiset<std::string> all;
        for (int k = 0; k < count; k++) {
            const std::vector<BatchItem> part = ShardItems(plan, k, count);
            const std::vector<BatchItem> same = ShardItems(other, k, count);
            // The loop below indexes both lists by one counter, so their lengths must agree first.
            ASSERT_EQ(part.size(), same.size());
            for (size_t i = 0; i < part.size(); i++) {
                EXPECT_EQ(part[i].input, same[i].input) << "shard " << k << "/" << count;
                all.insert(part[i].input);
            }
        }
        EXPECT_EQ(all, std::multiset<std::string>(names.begin(), names.end())) << count << " shards";
    }

    // The shards run one after another into the same output folder, each with its own journal, as
    // separate machines would leave them.
    for (int k = 0; k < 3; k++) {
        BatchOptions shard = forward;
        shard.shardIndex = k;
        shard.shardCount = 3;
        StopRequest stop;
        const BatchResult result = RunBatch(shard, &stop, {});
        ASSERT_EQ(result.status, 0) << result.error;
        EXPECT_EQ(result.journalPath, Work("out/.zmedia-batch/journal-" + std::to_string(k) + "-of-3.jsonl"));
        char* text = nullptr;
        size_t size = 0;
        FILE* to = open_memstream(&text, &size);
        const int status = PrintBatchSummary(Work("out"), to, &error);
        fclose(to);
        const std::string summary(text, size);
        free(text);
        // Until the last shard has run there are inputs that no journal calls done, and the
        // summary answers 1 for that although nothing failed. Only after the third, k = 2, is it
        // 0.
        EXPECT_EQ(status, k == 2 ? 0 : 1) << summary;
        EXPECT_NE(summary.find(std::to_string(k + 1) + " of 3 shards started"), std::string::npos) << summary;
        if (k == 2)
            EXPECT_NE(summary.find("files: 17, done 17, failed 0, not done 0"), std::string::npos) << summary;
    }
    const auto journals = Journals(Work("out"));
    EXPECT_EQ(journals.size(), names.size());
    for (const auto& [input, records] : journals)
        EXPECT_EQ(records.size(), 1u) << input << " ran in more than one shard";
}

// The zmedia binary, killed with SIGKILL at random points: the journal
// holds whole records for finished files (at most a last line cut), every
// output it calls done is whole, and --resume finishes the rest without
// running a done file again.
TEST_F(Batch, ResumeAfterASigkillAtRandomPoints)
{
    const int files = 40;
    // Starting at 100 makes every name eight characters long, f100.wav to f139.wav, and the last
    // check of this test tells outputs from leftovers by that length.
    for (int i = 0; i < files; i++)
        MakeInput(Work("in/f" + std::to_string(100 + i) + ".wav"), i, 1.0);
    // All inputs have one length and one format, so this one reference gives the right size for
    // each output. Its bytes are compared with those of f100.wav alone.
    const std::string reference = Reference(Work("in/f100.wav"), "ZAmplifier Factor=0.7", "wav");
    const unsigned seed = std::random_device()();
    std::mt19937 random(seed);
    // The kill points differ on each run of the test; the trace puts the seed into a failure's
    // message so that they can be chosen again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string journal = Work("out/.zmedia-batch/journal-0-of-1.jsonl");
    // --resume is given from the first round on, when there is no journal yet, so that has to be
    // accepted and mean a plain start.
    const std::vector<std::string> command = {"batch", "-q", "--addon-path", ZMEDIA_TEST_ADDON_DIR, "-j", "2",
                                              "ZAmplifier Factor=0.7", Work("in"), "--out", Work("out"), "--resume"};
    for (int round = 0; round < 3; round++) {
        // The kill waits for 1 to 10 lines in the first round, 11 to 20 in the second and 21 to 30
        // in the third. Each round thus has to get further than the point chosen before it, and 30
        // of 40 files still leaves work for the final run.
        const size_t at = std::uniform_int_distribution<size_t>(1, files / 4)(random) + size_t(round * files / 4);
        ChildOptions kill;
        kill.signal = SIGKILL;
        // A record that is only half written counts as a line here, so the kill may well fall in
        // the middle of one.
        kill.signalWhen = [&](pid_t) { return Lines(ReadWholeFile(journal)).size() >= at; };
        const ChildResult killed = Zmedia(command, kill);
        const std::string text = ReadWholeFile(journal);
        const std::vector<std::string> lines = Lines(text);
        for (size_t i = 0; i < lines.size(); i++) {
            // Only the last line may be cut, and only when the text does not end in a newline. The
            // loop runs only if there are lines, so text is not empty when back() is called.
            const bool last = i + 1 == lines.size() && text.back() != '\n';
            if (!last)
                EXPECT_TRUE(nlohmann::json::parse(lines[i], nullptr, false).is_object()) << lines[i];
        }
        for (const auto& [input, records] : Journals(Work("out"))) {
            // Only a record of "ok" promises a whole output; the latest record for the input
            // decides.
            if (records.back().status != "ok")
                continue;
            const std::string bytes = ReadWholeFile(records.back().output);
            EXPECT_EQ(bytes.size(), reference.size()) << records.back().output << " is not whole";
        }
        if (killed.signal != SIGKILL)
            break;  // it finished first
    }
    const ChildResult resumed = Zmedia(command);
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    const auto journals = Journals(Work("out"));
    EXPECT_EQ(journals.size(), size_t(files));
    for (const auto& [input, records] : journals) {
        // A file whose output was made just before a kill, its record not
        // yet written, is passed over as up to date.
        int ran = 0, passed = 0;
        for (const JournalRecord& record : records) {
            ran += record.status == "ok";
            passed += record.status == "skipped";
        }
        // Counted over all rounds, since they append to one journal. A file whose record was lost
        // to a kill has ran 0 and passed 1: its output was in place, and the next round recorded
        // it as skipped. Two records of "ok" would mean work done again.
        EXPECT_LE(ran, 1) << input << ": run " << ran << " times";
        EXPECT_GE(ran + passed, 1) << input << ": never done";
        EXPECT_EQ(ReadWholeFile(records.back().output).size(), reference.size()) << input;
    }
    EXPECT_TRUE(ReadWholeFile(Work("out/f100.wav")) == reference);
    // Anything of another length or first letter is a leftover, such as the temporary file of a
    // run that was killed and not cleared away by the resumed one.
    for (const std::string& name : FilesIn(Work("out")))
        EXPECT_TRUE(name == ".zmedia-batch" || (name[0] == 'f' && name.size() == 8)) << "left: " << name;
}

// Ctrl-C: no new file starts, the running ones are dropped whole, exit
// 130, a journal that --resume goes on from.
TEST_F(Batch, CtrlCLeavesNoPartialOutputAndAJournalThatResumes)
{
    const int files = 30;
    // Two seconds of sound for each file, and small buffers below, give the signal time to arrive
    // while files are still running.
    for (int i = 0; i < files; i++)
        MakeInput(Work("in/f" + std::to_string(100 + i) + ".wav"), i, 2.0);
    const std::string journal = Work("out/.zmedia-batch/journal-0-of-1.jsonl");
    std::vector<std::string> command = {"batch", "--addon-path", ZMEDIA_TEST_ADDON_DIR, "-j", "2",
                                        "--buffer-frames", "256", "ZAmplifier Factor=0.7 ! ZOffset Automatic=true",
                                        Work("in"), "--out", Work("out")};
    ChildOptions interrupt;
    interrupt.signal = SIGINT;
    // Three lines of an expected thirty: some files are finished by then, two may be running and
    // most have not been started, so all three states are met.
    interrupt.signalWhen = [&](pid_t) { return Lines(ReadWholeFile(journal)).size() >= 3; };
    const ChildResult stopped = Zmedia(command, interrupt);
    // 130 is 128 plus 2, the number of SIGINT. It is an exit status, so the program has ended by
    // itself after tidying up and was not struck down by the signal.
    EXPECT_EQ(stopped.status, 130) << stopped.err;
    EXPECT_NE(stopped.err.find("zmedia: error: interrupted"), std::string::npos) << stopped.err;
    // The reference is given the same buffer size, so that the two runs differ in nothing but the
    // batch.
    const std::string reference =
        Reference(Work("in/f100.wav"), "ZAmplifier Factor=0.7 ! ZOffset Automatic=true", "wav", {"--buffer-frames", "256"});
    int present = 0;
    for (const std::string& name : FilesIn(Work("out"))) {
        if (name == ".zmedia-batch")
            continue;
        present++;
        EXPECT_EQ(ReadWholeFile(Work("out/" + name)).size(), reference.size()) << name << " is partial";
    }
    // If all outputs were present, the signal would have come too late and the checks on partial
    // files would have shown nothing.
    EXPECT_LT(present, files) << "the stop came after the end";
    const auto journals = Journals(Work("out"));
    for (const auto& [input, records] : journals) {
        const bool there = access(records.back().output.c_str(), F_OK) == 0;
        // Checked both ways: a record of "ok" needs its output, and any other record must have
        // none, so a dropped file leaves nothing that a resumed run could take for finished.
        EXPECT_EQ(records.back().status == "ok", there) << input << ": " << records.back().status;
    }
    // The command is otherwise unchanged; the inputs and settings stay those the journal was
    // written for.
    command.push_back("--resume");
    const ChildResult resumed = Zmedia(command);
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    // The outputs and the state folder beside them, 31 names. A leftover from the interrupted run
    // would make it more.
    EXPECT_EQ(FilesIn(Work("out")).size(), size_t(files + 1));
    EXPECT_TRUE(ReadWholeFile(Work("out/f100.wav")) == reference);
}

TEST_F(Batch, TheCommandLineAndItsErrors)
{
    struct Case {
        std::vector<std::string> words;
        const char* error;  // empty: accepted
    };
    // Shards count from 0, so 2/3 is the last of three and 3/3 is refused. "@list" and "-" satisfy
    // the need for inputs although neither is an operand. For the refused cases the text is a part
    // of the message and not the whole.
    const Case cases[] = {
        {{"ZAmplifier", "in", "--out", "o", "--shard", "2/3"}, ""},
        {{"ZAmplifier", "in", "--out", "o", "--shard", "3/3"}, "--shard needs K/N"},
        {{"ZAmplifier", "in", "--out", "o", "--shard", "1"}, "--shard needs K/N"},
        {{"ZAmplifier", "in", "--out", "o", "-j", "0"}, "-j needs"},
        {{"ZAmplifier", "in", "--out", "o", "-j4"}, ""},
        {{"ZAmplifier", "in"}, "needs --out"},
        {{"ZAmplifier", "--out", "o"}, "needs inputs"},
        {{"ZAmplifier", "@list", "--out", "o"}, ""},
        {{"ZAmplifier", "-", "--out", "o"}, ""},
        {{"ZAmplifier", "in", "--out", "o", "--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--summary", "o"}, ""},
        {{"--summary", "o", "x"}, "--summary DIR takes nothing else"},
    };
    for (const Case& c : cases) {
        // Fresh options for each case, so that nothing set by an accepted line helps the next one
        // through.
        BatchOptions options;
        std::string error;
        const bool ok = ParseBatchArguments(c.words, &options, &error);
        std::string line;
        for (const std::string& w : c.words)
            line += w + " ";
        EXPECT_EQ(ok, std::string(c.error).empty()) << line << ": " << error;
        if (!ok) {
            EXPECT_NE(error.find(c.error), std::string::npos) << line << ": " << error;
        }
    }
    BatchOptions options;
    std::string error;
    // The joined spellings, -j4, --out=o and --shard=1/4, must mean the same as the separate
    // words. The "@" is taken off the manifest's name, and "-" stands among the manifests as it
    // is.
    ASSERT_TRUE(ParseBatchArguments({"ZOffset", "in", "-j4", "--out=o", "--shard=1/4", "@list", "-"}, &options, &error));
    EXPECT_EQ(options.jobs, 4);
    EXPECT_EQ(options.outDirectory, "o");
    EXPECT_EQ(options.shardIndex, 1);
    EXPECT_EQ(options.shardCount, 4);
    EXPECT_EQ(options.manifests, (std::vector<std::string>{"list", "-"}));
    EXPECT_EQ(options.operands, std::vector<std::string>{"in"});
}

// A manifest (lines, or NUL-ended paths for names with newlines) and
// globs name the inputs as well as folders do.
TEST_F(Batch, ManifestsAndGlobsNameInputs)
{
    MakeInput(Work("in/a.wav"), 1);
    MakeInput(Work("in/b.wav"), 2);
    MakeInput(Work("in/new\nline.wav"), 3);
    MakeInput(Work("in/c.flac.wav"), 4);
    // The blank line between the two paths must be passed over; taken as an input it would add a
    // fourth entry to the plan.
    std::ofstream(Work("list.txt")) << Work("in/a.wav") << "\n\n" << Work("in/b.wav") << "\n";
    // The path itself holds a newline, so a list read by lines would split it into two names. The
    // NUL is written as one byte of its own after it.
    std::ofstream(Work("list0"), std::ios::binary) << Work("in/new\nline.wav") << '\0';
    BatchOptions options = Options("ZAmplifier Factor=0.7", {Work("in/c*.wav")}, Work("out"));
    options.manifests = {Work("list.txt")};
    std::vector<BatchItem> plan;
    std::string error;
    ASSERT_TRUE(PlanBatch(options, &plan, &error)) << error;
    std::set<std::string> inputs;
    for (const BatchItem& item : plan) {
        EXPECT_TRUE(item.problem.empty()) << item.input << ": " << item.problem;
        inputs.insert(item.input);
    }
    // The file with a newline in its name lies in the same folder but is missing here: neither the
    // list nor the glob names it, and naming some files of a folder does not bring in the rest.
    EXPECT_EQ(inputs, (std::set<std::string>{Work("in/a.wav"), Work("in/b.wav"), Work("in/c.flac.wav")}));
    options.operands.clear();
    options.manifests = {Work("list0")};
    options.nullSeparated = true;
    ASSERT_TRUE(PlanBatch(options, &plan, &error)) << error;
    // The vector still held the three earlier entries, so a size of 1 also shows that planning
    // replaces the contents and does not append.
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].input, Work("in/new\nline.wav"));
    EXPECT_EQ(plan[0].output, Work("out/new\nline.wav")) << "an absolute path keeps its file name";
    options.manifests = {Work("no-such-list")};
    // A list that cannot be read refuses the whole plan, whereas a single input that is missing
    // becomes one failed file and the batch goes on.
    EXPECT_FALSE(PlanBatch(options, &plan, &error));
    EXPECT_NE(error.find("cannot read the manifest"), std::string::npos) << error;
}

// What the program says: a line per failed file, the summary, and last the
// count of failures and where their list is; --summary merges the journal.
TEST_F(Batch, TheProgramTellsFailuresTheSummaryAndWhereTheListIs)
{
    MakeInput(Work("in/a.wav"), 1);
    MakeInput(Work("in/b.wav"), 2);
    std::ofstream(Work("in/c.wav")) << "not sound";
    const ChildResult result =
        Zmedia({"batch", "--addon-path", ZMEDIA_TEST_ADDON_DIR, "ZAmplifier Factor=0.7", Work("in"), "--out", Work("out")});
    EXPECT_EQ(result.status, 1) << result.err;
    const std::vector<std::string> lines = Lines(result.err);
    ASSERT_GE(lines.size(), 3u) << result.err;
    // Counts lines by how they start, so the checks below can ask both that a message is there and
    // that it is there once.
    const auto told = [&](const std::string& start) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
    };
    EXPECT_EQ(told("zmedia: batch: failed: " + Work("in/c.wav") + ": cannot read input"), 1) << result.err;
    // The line before asks for the failure of c.wav; this one, with the shorter start, makes sure
    // that no other file is told as failed.
    EXPECT_EQ(told("zmedia: batch: failed: "), 1) << result.err;
    EXPECT_EQ(told("zmedia: batch: 3 files: 2 done, 0 done before, 1 failed, 0 not done; "), 1) << result.err;
    EXPECT_EQ(lines.back(), "zmedia: error: 1 of 3 files failed; the list is " + Work("out") +
                                "/.zmedia-batch/journal-0-of-1.jsonl (records with \"status\": \"failed\")");
    const ChildResult summary = Zmedia({"batch", "--summary", Work("out")});
    // The merged summary answers 1 for a failed file, as the batch itself did. A folder without a
    // journal, or a wrong option, gives 2, so a script can tell bad use from bad inputs.
    EXPECT_EQ(summary.status, 1);
    EXPECT_NE(summary.out.find("files: 3, done 2, failed 1, not done 0"), std::string::npos) << summary.out;
    EXPECT_NE(summary.out.find("failed: " + Work("in/c.wav") + ": cannot read input"), std::string::npos)
        << summary.out;
    EXPECT_EQ(Zmedia({"batch", "--summary", Work("in")}).status, 2) << "no journal there";
    EXPECT_EQ(Zmedia({"batch", "ZAmplifier", Work("in"), "--out", Work("o2"), "--frobnicate"}).status, 2);
    const ChildResult realtime = Zmedia({"batch", "--realtime", "ZAmplifier", Work("in"), "--out", Work("o2")});
    EXPECT_EQ(realtime.status, 2);
    EXPECT_NE(realtime.err.find("'batch' does not take --realtime"), std::string::npos) << realtime.err;
    // The options shared with run stand anywhere, also between the batch's own.
    const ChildResult shared = Zmedia({"batch", "ZAmplifier", "--stall-timeout", "5", Work("in/a.wav"), "-q", "--out",
                                       Work("o3"), "--addon-path", ZMEDIA_TEST_ADDON_DIR, "-j", "1"});
    EXPECT_EQ(shared.status, 0) << shared.err;
    EXPECT_EQ(shared.err, "") << "-q says nothing";
    EXPECT_FALSE(ReadWholeFile(Work("o3/a.wav")).empty()) << "a file named by an absolute path keeps its name";
    const ChildResult help = Zmedia({"help", "batch"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: zmedia batch", 0), 0u) << help.out;
    EXPECT_EQ(Zmedia({"batch", "--help"}).out, help.out);
}

// Two inputs that would have one output: the first in the plan's order
// writes it, the other fails saying whose output it is; a hard link to a
// file named already is that file.
TEST_F(Batch, TwoInputsWithOneOutputAndOneFileUnderTwoNames)
{
    MakeInput(Work("one/a.wav"), 1);
    MakeInput(Work("two/a.wav"), 2);
    MakeInput(Work("two/b.wav"), 3);
    // The hard link gives one file two names in the same folder. Whether two paths are the same
    // file can therefore not be seen from their text, even after "./" and the like are taken out.
    ASSERT_EQ(link(Work("two/b.wav").c_str(), Work("two/c.wav").c_str()), 0);
    // The folder "two" is named first, and yet one/a.wav gets the output: the plan's order does
    // not follow the order of the operands, so the winner stays the same however they are given.
    BatchOptions options = Options("ZAmplifier Factor=0.7", {Work("two"), Work("one")}, Work("out"));
    StopRequest stop;
    const BatchResult result = RunBatch(options, &stop, {});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.counts.total, 3) << "b.wav and c.wav are one file";
    // one/a.wav and the linked file are done. two/a.wav counts in the total as the failed one.
    EXPECT_EQ(result.counts.done, 2);
    const auto journals = Journals(Work("out"));
    ASSERT_EQ(journals.count(Work("two/a.wav")), 1u);
    EXPECT_EQ(journals.at(Work("two/a.wav")).front().reason,
              "its output '" + Work("out/a.wav") + "' is also the output of '" + Work("one/a.wav") + "'");
    EXPECT_TRUE(ReadWholeFile(Work("out/a.wav")) == Reference(Work("one/a.wav"), "ZAmplifier Factor=0.7", "wav"));
}

// A manifest's line "-" is the file of that name, not standard input.
TEST_F(Batch, AFileNamedDashIsThatFile)
{
    MakeInput(Work("-"), 1);
    std::ofstream(Work("list")) << "-\n";
    // getcwd with no buffer allocates one, freed below. The change of folder is needed because the
    // bare name "-" can only be reached by a relative path, and it holds for the whole process.
    char* was = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(fWork.c_str()), 0);
    BatchOptions options = Options("ZAmplifier Factor=0.7", {}, "out");
    options.manifests = {"list"};
    std::vector<BatchItem> plan;
    std::string error;
    const bool planned = PlanBatch(options, &plan, &error);
    StopRequest stop;
    // If planning failed, or left the input as a bare "-", nothing is run; an empty result takes
    // its place and the checks below report what was wrong with the plan.
    const BatchResult result = planned && plan.size() == 1 && plan[0].input != "-" ? RunBatch(options, &stop, {})
                                                                                  : BatchResult{};
    // Back to the old folder before the first ASSERT that follows, which could leave the test
    // early and have later tests start in the wrong place.
    EXPECT_EQ(chdir(was), 0);
    free(was);
    ASSERT_TRUE(planned) << error;
    ASSERT_EQ(plan.size(), 1u);
    // The "./" in front makes it a path that cannot be mistaken for the sign for standard input
    // further on.
    EXPECT_EQ(plan[0].input, "./-");
    EXPECT_EQ(result.status, 0) << result.error;
    // The input's name has no extension to take over, so the output gets .wav.
    EXPECT_TRUE(ReadWholeFile(Work("out/-.wav")) == Reference(Work("-"), "ZAmplifier Factor=0.7", "wav"));
}

}  // namespace

// The helper's branch stands before GoogleTest is started: such a process examines the one file
// named in its arguments, hands the result on through the descriptor and leaves by _exit, without
// running a test or this program's exit handlers. Any other arguments go to GoogleTest.
int main(int argc, char** argv)
{
    // The registry examines new add-on files in helpers started from this
    // program, as from zmedia.
    if (argc == 3 && strcmp(argv[1], kExamineVerb) == 0)
        _exit(ExamineAddOnFile(argv[2], kExamineRecordFD));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
