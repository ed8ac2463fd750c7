/*
 * Turns a list of elements into a chain of connected media nodes and takes it apart again. Build
 * makes and registers one stage per element from left to right, gives them all one time source,
 * connects neighbours, and only then sets parameters and opens the output. The source must come
 * first: it fills fInputSummary, which the file sink reads, and its format travels down the links.
 * A failing step returns false with the reason in *error and leaves finished stages and links in
 * fStages and fLinks, where the destructor finds them to disconnect and release.
 */
#include "Graph.h"

#include "AudioFileFormats.h"
#include "Console.h"
#include "ControlSocket.h"
#include "Controllable.h"
#include "FileSource.h"
#include "FileWriter.h"
#include "HostSink.h"
#include "HostSource.h"
#include "JackAudio.h"
#include "LiveTiming.h"
#include "OutputRouting.h"
#include "MediaEventLooper.h"
#include "MediaNode.h"
#include "MediaRoster.h"
#include "ParameterValue.h"
#include "ParameterWeb.h"
#include "SpeedClock.h"
#include "ElementNames.h"
#include "Schedule.h"
#include "Suggest.h"
#include "WindowPictureFiles.h"
#include "TestSignal.h"
#include "TimeSource.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zmedia::host {

std::atomic<bool> gInterrupted{false};

namespace {

// Measured here: 256 KiB buffers move a file about a fifth faster than
// 64 KiB ones, for 2 MiB of buffers in all.
constexpr size_t kOfflineBufferBytes = 256 * 1024;
// At 48000 Hz this is about 21 ms of sound per buffer.
constexpr int64 kRealtimeBufferFrames = 1024;

std::string Quoted(const std::string& text)
{
    return "'" + text + "'";
}

// Stops at the first setting whose key is not in `known` and names the accepted keys in the
// message. An empty list, as 'null' passes, refuses every setting and says "it takes none".
bool CheckKeys(const Element& element, std::initializer_list<const char*> known, std::string* error)
{
    for (const Setting& setting : element.settings) {
        bool found = false;
        for (const char* key : known)
            found = found || setting.key == key;
        if (!found) {
            std::string list;
            for (const char* key : known)
                list += std::string(list.empty() ? "" : ", ") + key;
            std::vector<std::string> keys(known.begin(), known.end());
            *error = "unknown setting " + Quoted(setting.key) + " of " + Quoted(element.name) +
                     " (element " + std::to_string(element.position) + ")" + DidYouMean(setting.key, keys) +
                     " (it takes " + (list.empty() ? std::string("none") : list) + ")";
            return false;
        }
    }
    return true;
}

// For example, rate=x on a testsrc gives "bad value 'x' for testsrc rate: not a number".
std::string BadValue(const Element& element, const Setting& setting, const std::string& why)
{
    return "bad value " + Quoted(setting.value) + " for " + element.name + " " + setting.key + ": " + why;
}

// An unknown name leaves *out as it was, so the caller's default survives until it reports the
// error.
bool ParseSampleFormat(const std::string& text, SampleFormat* out)
{
    if (text == "s16" || text == "short" || text == "16") {
        *out = SampleFormat::kShort;
        return true;
    }
    if (text == "float" || text == "f32") {
        *out = SampleFormat::kFloat;
        return true;
    }
    return false;
}

// CheckKeys runs first, so the loop meets known keys alone and its last branch can treat whatever
// is left as a number. Settings are applied one by one, so on failure the earlier ones are already
// in *settings; the caller has to drop it.
bool ParseTestSignal(const Element& element, TestSignalSettings* settings, std::string* error)
{
    if (!CheckKeys(element, {"wave", "freq", "to", "amplitude", "dc", "seconds", "rate", "channels",
                             "format", "seed", "live", "latency", "jitter"},
                   error))
        return false;
    for (const Setting& setting : element.settings) {
        // The live capture keys share this element, but ParseLiveCapture reads and checks them in
        // a separate pass.
        if (IsLiveKey(setting.key))
            continue;
        double number = 0.0;
        long long integer = 0;
        const std::string& key = setting.key;
        const std::string& value = setting.value;
        if (key == "wave") {
            if (value == "sine")
                settings->wave = TestSignalSettings::Wave::kSine;
            else if (value == "sweep")
                settings->wave = TestSignalSettings::Wave::kSweep;
            else if (value == "noise")
                settings->wave = TestSignalSettings::Wave::kNoise;
            else if (value == "silence")
                settings->wave = TestSignalSettings::Wave::kSilence;
            else {
                *error = BadValue(element, setting, "sine, sweep, noise or silence");
                return false;
            }
        } else if (key == "format") {
            if (!ParseSampleFormat(value, &settings->format)) {
                *error = BadValue(element, setting, "s16 or float");
                return false;
            }
        } else if (key == "channels" || key == "seed") {
            // The seed may use the full 32-bit range, so the value is parsed and compared as long
            // long before it is narrowed. Both limits are checked first, which keeps the casts to
            // uint32 below from wrapping.
            const long long maximum = key == "channels" ? 64 : UINT32_MAX;
            if (!ParseInteger(value, &integer) || integer < (key == "channels" ? 1 : 0) ||
                integer > maximum) {
                *error = BadValue(element, setting,
                                  key == "channels" ? "a whole number from 1 to 64"
                                                    : "a whole number from 0 to 4294967295");
                return false;
            }
            if (key == "channels")
                settings->channels = uint32(integer);
            else
                settings->seed = uint32(integer);
        } else {
            if (!ParseDouble(value, &number)) {
                *error = BadValue(element, setting, "not a number");
                return false;
            }
            if (key == "freq" || key == "to") {
                if (number <= 0.0) {
                    *error = BadValue(element, setting, "a frequency above 0 Hz");
                    return false;
                }
                (key == "freq" ? settings->frequency : settings->endFrequency) = number;
            } else if (key == "amplitude") {
                settings->amplitude = number;
            } else if (key == "dc") {
                settings->dc = number;
            } else if (key == "seconds") {
                if (number < 0.0 || number > 86400.0) {
                    *error = BadValue(element, setting, "0 to 86400 seconds");
                    return false;
                }
                settings->seconds = number;
            } else if (key == "rate") {
                // The comparison with floor refuses fractions: 44100 passes, 44100.5 does not. The
                // upper limit also keeps the value well inside what a float holds exactly.
                if (number < 1.0 || number > 768000.0 || number != std::floor(number)) {
                    *error = BadValue(element, setting, "a whole number of Hz from 1 to 768000");
                    return false;
                }
                settings->rate = float(number);
            }
        }
    }
    return true;
}

// The source's file settings: format= forces what the nodes get (s16 or
// float); for raw input (type=raw, or a .raw/.pcm name) it says what the
// bytes are, with rate= and channels=.
bool ParseFileSourceSettings(const Element& element, std::optional<SampleFormat>* forced,
                             std::optional<RawInput>* raw, std::string* error)
{
    // The element must have a location; mMakeStage checks that before it calls this.
    const std::string& location = *element.Find("location");
    const std::string* type = element.Find("type");
    const Container byName = ContainerForPath(location);
    // A given type decides alone, and the file's extension counts only when there is none. With
    // type=auto on a name ending in .raw, the extension is therefore not consulted.
    const bool isRaw = type != nullptr ? ContainerNamed(*type).sndfileMajor == SF_FORMAT_RAW
                                       : byName.sndfileMajor == SF_FORMAT_RAW;
    if (type != nullptr && !isRaw && *type != "auto") {
        *error = BadValue(element, {"type", *type}, "the input's type is read from the file; type=raw reads headerless samples");
        return false;
    }
    const std::string* format = element.Find("format");
    // Without headerless input the file states its own rate and channels, so these two keys are
    // refused rather than silently ignored. format= stays allowed, but here it means the samples
    // the nodes receive, s16 or float, and not what the file stores.
    if (!isRaw) {
        for (const char* key : {"rate", "channels"}) {
            if (element.Find(key) != nullptr) {
                *error = std::string("'") + key + "' of 'file' describes headerless input: give type=raw with it";
                return false;
            }
        }
        if (format != nullptr) {
            SampleFormat value;
            if (!ParseSampleFormat(*format, &value)) {
                *error = BadValue(element, {"format", *format}, "s16 or float");
                return false;
            }
            *forced = value;
        }
        return true;
    }
    // Filled in locally and handed over only after every check has passed, so *raw stays as the
    // caller left it on failure.
    RawInput input;
    const std::string* rate = element.Find("rate");
    const std::string* channels = element.Find("channels");
    // Headerless bytes say nothing about themselves, so all three settings are required and none
    // gets a default.
    if (rate == nullptr || channels == nullptr || format == nullptr) {
        *error = "raw input " + Quoted(location) + " needs rate=HZ channels=N format=F (F: " + StoredFormatNames() + ")";
        return false;
    }
    long long number = 0;
    if (!ParseInteger(*rate, &number) || number < 1 || number > 768000) {
        *error = BadValue(element, {"rate", *rate}, "a whole number of Hz from 1 to 768000");
        return false;
    }
    input.rate = int(number);
    if (!ParseInteger(*channels, &number) || number < 1 || number > 64) {
        *error = BadValue(element, {"channels", *channels}, "a whole number from 1 to 64");
        return false;
    }
    input.channels = int(number);
    input.subtype = StoredSubtypeNamed(*format);
    // Zero is the answer for a name that is not a stored format.
    if (input.subtype == 0) {
        *error = BadValue(element, {"format", *format}, StoredFormatNames());
        return false;
    }
    *raw = input;
    return true;
}

// The sink's file settings: type= names the container (else the
// extension; WAV on standard output), format= the stored samples.
bool ParseFileSinkSettings(const Element& element, OutputSettings* output, std::string* error)
{
    const std::string& location = output->path;
    // The container is chosen in a fixed order: type= first, then WAV for "-", then the extension.
    // So type= can name a container for a path whose extension is unknown or says something else.
    if (const std::string* type = element.Find("type")) {
        output->container = ContainerNamed(*type);
        if (output->container.name == nullptr) {
            *error = BadValue(element, {"type", *type}, std::string("one of ") + KnownExtensions());
            return false;
        }
    } else if (location == "-") {
        output->container = ContainerNamed("wav");
    } else {
        output->container = ContainerForPath(location);
        if (output->container.name == nullptr) {
            *error = "unsupported output file format for " + Quoted(location) + " (known: " + KnownExtensions() +
                     "; or give type=)";
            return false;
        }
    }
    if (const std::string* format = element.Find("format")) {
        // A container with a codec of its own has no choice of stored samples, so format= is
        // refused instead of being dropped without a word.
        if (output->container.codec != 0) {
            *error = BadValue(element, {"format", *format},
                              std::string(output->container.name) + " stores its own encoding, not samples of a format");
            return false;
        }
        output->subtype = StoredSubtypeNamed(*format);
        if (output->subtype == 0) {
            *error = BadValue(element, {"format", *format}, StoredFormatNames());
            return false;
        }
    }
    return true;
}

// Resolves symbolic links, "." and "..", so two spellings of one file compare equal. A path that
// does not exist gives an empty string; callers must rule that out before comparing, since two
// missing paths would otherwise look like the same file.
std::string RealPathOrEmpty(const std::string& path)
{
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

}  // namespace

Graph::Graph(AddOnDirectory& addOns, const RunOptions& options)
    : fAddOns(addOns), fOptions(options)
{
    fRoster = BMediaRoster::Roster();
    // A chain of thousands of filters revises its latencies on the first
    // buffers, each revision travelling up to the source: merging the unread
    // notices keeps that from growing with the square of the chain.
    fRoster->SetMergeUnreadLatencyNotices(true);
    if (!fOptions.reportPath.empty()) {
        // Opened now so that a failure shows at the end as the report's:
        // the run goes on, counting what it cannot keep.
        std::string ignored;
        // fRecords exists only when a report was asked for.
        fRecords = std::make_shared<RunRecords>();
        fRecords->changes.Open(fOptions.reportPath, &ignored);
        fRecords->broadcasts.Open(fOptions.reportPath, &ignored);
    }
}

// Order matters here. Whatever can still call into the graph from outside is ended first: typed
// commands, the feed, the control socket and the watcher, whose callback holds `this`. Then the
// nodes are stopped, so that no buffers move while links are cut, and they are released only once
// they are disconnected. This also cleans up after a Build that failed halfway, because each step
// looks only at what was really made.
Graph::~Graph()
{
    fTerminal.reset();
    fFeed.Detach();
    if (fControl)
        fControl->Stop();
    fWatcher.Stop();
    // Nodes that never started, or that were stopped earlier, are not stopped again.
    if (fStarted && !fStopped)
        mStop();
    if (fClock != nullptr) {
        fClock->Release();
        fClock = nullptr;
    }
    mDisconnect();
    mRelease();
    mWaitForWindows();
}

// The position is included because a pipeline can hold several elements of the same name.
std::string Graph::mStageName(const Stage& stage) const
{
    return Quoted(stage.label) + " (element " + std::to_string(stage.position) + ")";
}

// Makes the node for one element, registers it and appends it to fStages. Until the append, a
// failure has to release the node here; after it, the stage belongs to fStages and mRelease takes
// care of it. `first` and `last` decide whether 'file' reads or writes, and keep each kind of
// element to the places it can stand. The stage keeps a pointer to `element`, which must therefore
// outlive it.
bool Graph::mMakeStage(const Element& element, bool first, bool last, std::string* error)
{
    Stage stage;
    stage.label = element.name;
    stage.position = element.position;
    stage.element = &element;
    const std::string where = " (element " + std::to_string(element.position) + ")";

    bool handled = false;
    if (!mMakeAnalysisStage(element, first, last, &stage, &handled, error))
        return false;
    // An analysis stage has already been filled in, so it skips the choice by name and goes on to
    // registration with the others.
    if (handled) {
    } else if (element.name == "file") {
        const std::string* location = element.Find("location");
        if (location == nullptr || location->empty()) {
            *error = "'file'" + where + " needs location=PATH";
            return false;
        }
        if (first) {
            if (!CheckKeys(element, {"location", "format", "type", "rate", "channels", "live", "latency", "jitter"},
                           error))
                return false;
            LiveCapture live;
            if (!ParseLiveCapture(element, fOptions.realtime, &live, error))
                return false;
            std::optional<SampleFormat> forced;
            std::optional<RawInput> raw;
            if (!ParseFileSourceSettings(element, &forced, &raw, error))
                return false;
            std::unique_ptr<SampleGenerator> generator =
                OpenFileSource(*location, forced, error, fOptions.stallSeconds, raw ? &*raw : nullptr);
            if (!generator)
                return false;
            // Has to happen before the generator is moved into the source. The summary is read
            // again when the sink is made, for the stored sample format and the tags.
            generator->Describe(&fInputSummary);
            const size_t frameBytes = BytesPerSample(generator->Format()) * generator->Channels();
            // A requested size wins, then the real-time size, then as many whole frames as fit 256
            // KiB. Stereo s16 has 4-byte frames, which gives 65536 frames; stereo float has 8-byte
            // frames, which gives 32768. The lower limit of 1 keeps the size from becoming zero.
            int64 frames = fOptions.bufferFrames > 0 ? fOptions.bufferFrames
                           : fOptions.realtime      ? kRealtimeBufferFrames
                                                    : int64(std::max<size_t>(1, kOfflineBufferBytes / frameBytes));
            fSource = new HostSource("file", std::move(generator), frames, fOptions.bufferCount, &fSignal);
            fSource->SetLive(live);
            stage.node = fSource;
        } else if (last) {
            if (!CheckKeys(element, {"location", "type", "format"}, error))
                return false;
            const bool toStandardOutput = *location == "-";
            // What stands at the path first: a folder has no extension to
            // judge, and the finished file is renamed over the path, which
            // would replace a device such as /dev/null rather than write to it.
            struct stat status;
            // A failing stat, usually because nothing is there yet, is no error at this point;
            // opening the output reports real trouble later.
            if (!toStandardOutput && stat(location->c_str(), &status) == 0) {
                if (S_ISDIR(status.st_mode)) {
                    *error = "output " + Quoted(*location) + " is a directory";
                    return false;
                }
                if (!S_ISREG(status.st_mode)) {
                    *error = "output " + Quoted(*location) +
                             " is not a regular file (use 'null' to discard the output, 'location=-' for standard output)";
                    return false;
                }
            }
            OutputSettings output;
            output.path = *location;
            output.dataFd = fRouter != nullptr ? fRouter->DataFd() : STDOUT_FILENO;
            if (!ParseFileSinkSettings(element, &output, error))
                return false;
            // Tells the writer how the input stored its samples, alongside the subtype that
            // format= may have set.
            output.keptSubtype = StoredSubtypeNamed(fInputSummary.sampleFormat);
            output.tags = fInputSummary.tags;
            // Writing over the file that is being read would destroy the input, so both paths are
            // compared after links are resolved. An output that does not exist yet resolves to an
            // empty string and can never match. Standard input, given as "-", has no path to
            // compare.
            if (!toStandardOutput && fStages.size() > 0 && fStages.front().element->name == "file") {
                const std::string* input = fStages.front().element->Find("location");
                std::string a = *input == "-" ? std::string() : RealPathOrEmpty(*input);
                if (!a.empty() && a == RealPathOrEmpty(*location)) {
                    *error = "output " + Quoted(*location) + " is the input file";
                    return false;
                }
            }
            fOutputPath = *location;
            fOutputContainer = output.container;
            fSink = new HostSink("file", MakeFileWriter(output), &fSignal);
            stage.node = fSink;
        } else {
            *error = "'file'" + where + " can only start or end a pipeline";
            return false;
        }
    } else if (element.name == "testsrc") {
        if (!first) {
            *error = "'testsrc'" + where + " can only start a pipeline";
            return false;
        }
        TestSignalSettings settings;
        if (!ParseTestSignal(element, &settings, error))
            return false;
        LiveCapture live;
        if (!ParseLiveCapture(element, fOptions.realtime, &live, error))
            return false;
        const size_t frameBytes = BytesPerSample(settings.format) * settings.channels;
        // The same choice as for a file source: the requested size, then 1024 frames in real time,
        // then 256 KiB of whole frames.
        int64 frames = fOptions.bufferFrames > 0 ? fOptions.bufferFrames
                       : fOptions.realtime      ? kRealtimeBufferFrames
                                                : int64(std::max<size_t>(1, kOfflineBufferBytes / frameBytes));
        std::unique_ptr<SampleGenerator> generator = MakeTestSignal(settings);
        generator->Describe(&fInputSummary);
        fSource = new HostSource("testsrc", std::move(generator), frames, fOptions.bufferCount, &fSignal);
        fSource->SetLive(live);
        stage.node = fSource;
    } else if (element.name == "jack") {
        HostSource* source = nullptr;
        HostSink* sink = nullptr;
        // One call serves both ends of a pipeline and hands back either a source or a sink. A null
        // source means that the sink was made, and the one that exists becomes the stage's node.
        if (!MakeJackElement(element, first, last, fOptions, &fSignal, &source, &sink, &fInputSummary, error))
            return false;
        if (source != nullptr)
            fSource = source;
        else
            fSink = sink;
        stage.node = source != nullptr ? static_cast<BMediaNode*>(source) : static_cast<BMediaNode*>(sink);
    } else if (element.name == "null") {
        if (!last) {
            *error = "'null'" + where + " can only end a pipeline";
            return false;
        }
        if (!CheckKeys(element, {}, error))
            return false;
        fSink = new HostSink("null", MakeNullWriter(), &fSignal);
        stage.node = fSink;
    } else {
        AddOnFile* file = nullptr;
        const flavor_info* flavor = nullptr;
        // A slash marks a path to an add-on file, which is loaded directly and supplies its first
        // flavor. Other names are looked up among the flavors of the known add-ons.
        if (element.name.find('/') != std::string::npos) {
            file = fAddOns.LoadFile(element.name, error);
            if (file == nullptr)
                return false;
            if (file->flavors.empty()) {
                *error = Quoted(element.name) + where + " offers no flavor";
                return false;
            }
            flavor = file->flavors.front();
        } else if (!fAddOns.FindFlavor(element.name, &file, &flavor, error)) {
            // A reason given by FindFlavor is kept. Only when there is none is the name checked
            // against add-on files that are bad, and only after that is it called unknown, with a
            // suggestion.
            if (error->empty() && !fAddOns.BadFileNamed(element.name, error))
                *error = "unknown element or node " + Quoted(element.name) + where +
                         DidYouMean(element.name, mElementNames()) + " (see 'zmedia list')";
            return false;
        }
        // Checked before the node is created, so a misplaced filter costs no instantiation and
        // leaves nothing to release.
        if (first || last) {
            *error = Quoted(element.name) + where +
                     " is a filter node: put a source (file, testsrc) before it and a sink (file, null) after it";
            return false;
        }
        status_t status = B_OK;
        // What a node prints while it is made is its own.
        if (fRouter != nullptr)
            fRouter->NameThread(find_thread(nullptr), element.name);
        BMediaNode* node = file->addOn->InstantiateNodeFor(flavor, nullptr, &status);
        if (fRouter != nullptr)
            fRouter->NameThread(find_thread(nullptr), "");
        // A null node can come with a status of B_OK; B_ERROR then stands in, so that the message
        // does not give success as its reason.
        if (node == nullptr) {
            *error = "cannot create node " + Quoted(element.name) + where + ": " +
                     strerror(status != B_OK ? status : B_ERROR);
            return false;
        }
        stage.node = node;
        stage.addOn = true;
    }

    status_t status = fRoster->RegisterNode(stage.node);
    if (status != B_OK) {
        *error = "cannot register node " + mStageName(stage) + ": " + strerror(status);
        // The node is about to be released, and fSource or fSink must not keep pointing at it.
        if (stage.node == fSource)
            fSource = nullptr;
        if (stage.node == fSink)
            fSink = nullptr;
        stage.node->Release();
        return false;
    }
    stage.registered = true;
    stage.mediaNode = stage.node->Node();
    const uint64 kinds = stage.node->Kinds();
    // Appended before the filter check below, so that a node refused there is still in fStages and
    // gets released by mRelease.
    fStages.push_back(stage);
    // Only add-on nodes are checked: the host's own sources and sinks have one side by design,
    // while a node in the middle of a chain needs both.
    if (stage.addOn && ((kinds & B_BUFFER_PRODUCER) == 0 || (kinds & B_BUFFER_CONSUMER) == 0)) {
        *error = mStageName(stage) + " is not a filter (it does not both consume and produce buffers)";
        return false;
    }
    return true;
}

// Links stage `index` to the one after it, using the first free output and the first free input.
// It must be called from left to right, because the format of the previous link is the starting
// point for this one.
bool Graph::mConnect(size_t index, std::string* error)
{
    Stage& up = fStages[index];
    Stage& down = fStages[index + 1];
    media_output outputs[8];
    int32 outputCount = 0;
    status_t status = fRoster->GetFreeOutputsFor(up.mediaNode, outputs, 8, &outputCount);
    if (status != B_OK || outputCount < 1) {
        *error = mStageName(up) + " has no free output" +
                 (status != B_OK ? std::string(": ") + strerror(status) : std::string());
        return false;
    }
    media_input inputs[8];
    int32 inputCount = 0;
    status = fRoster->GetFreeInputsFor(down.mediaNode, inputs, 8, &inputCount);
    if (status != B_OK || inputCount < 1) {
        *error = mStageName(down) + " has no free input" +
                 (status != B_OK ? std::string(": ") + strerror(status) : std::string());
        return false;
    }
    Link link;
    link.output = outputs[0];
    link.input = inputs[0];
    // The upstream side proposes exactly what it makes: for the host's
    // sources that includes their buffer size, which every filter keeps.
    // A filter that advertises an open output (any type, or open fields)
    // passes on what it receives, so its proposal is the format that
    // reached it.
    link.format = outputs[0].format;
    // The last link in fLinks is the one that feeds this stage. If the output names no type, the
    // arriving format is taken whole; if the types agree, only its open fields are filled in. A
    // filter offering raw audio with an open rate behind a 44100 Hz source thus proposes 44100 Hz,
    // while a rate it sets itself stays.
    if (index > 0 && !fLinks.empty()) {
        const media_format& arriving = fLinks.back().format;
        if (link.format.type == B_MEDIA_NO_TYPE || link.format.type == B_MEDIA_UNKNOWN_TYPE)
            link.format = arriving;
        else if (link.format.type == arriving.type)
            link.format.SpecializeTo(&arriving);
    }
    // Connect may change link.format during negotiation, so the message for a failure describes
    // this copy of what was proposed.
    media_format offered = link.format;
    status = fRoster->Connect(outputs[0].source, inputs[0].destination, &link.format, &link.output,
                              &link.input);
    if (status != B_OK) {
        std::string why;
        // The host's sink can explain a refusal in its own words; for other nodes the two formats
        // and the status have to do.
        if (down.node == fSink && fSink != nullptr)
            why = fSink->WhyNot(offered);
        *error = "cannot connect " + mStageName(up) + " to " + mStageName(down) + ": " + Quoted(up.label) +
                 " offers " + DescribeFormat(offered) + ", " + Quoted(down.label) + " accepts " +
                 DescribeFormat(inputs[0].format) + (why.empty() ? "" : " (" + why + ")") + ": " +
                 strerror(status);
        return false;
    }
    link.connected = true;
    fLinks.push_back(link);
    return true;
}

// Applies an add-on stage's settings once its links exist. Changes without a time are sent to the
// node at once and recorded; those with a time go to the schedule. Keys already have the node's
// own spelling, because mCheckParameters rewrote them earlier. The web is fetched anew, since
// connecting may have altered the parameters, and it stays with the stage.
bool Graph::mSetParameters(Stage& stage, std::string* error)
{
    const Element& element = *stage.element;
    BParameterWeb* web = nullptr;
    if (fRoster->GetParameterWebFor(stage.mediaNode, &web) != B_OK)
        web = nullptr;
    stage.web.reset(web);
    if (web != nullptr) {
        for (int32 i = 0; i < web->CountParameters(); i++) {
            BParameter* parameter = web->ParameterAt(i);
            stage.parameterNames[parameter->ID()] = parameter->Name();
        }
    }
    // Works only for a stage that is an element of fStages itself; a copy would give a meaningless
    // index.
    const size_t index = size_t(&stage - fStages.data());
    for (const Setting& setting : element.settings) {
        std::string name = setting.key;
        std::string time;
        const bool scheduled = SplitScheduledKey(setting.key, &name, &time);
        BParameter* parameter = mFindParameter(stage, name, error);
        if (parameter == nullptr)
            return false;
        if (scheduled) {
            if (!mSchedule(stage, index, setting, name, time, error))
                return false;
            continue;
        }
        std::vector<char> value;
        std::vector<float> numbers;
        std::string why;
        // Encoding happens against the connected node, so values that mCheckParameters let
        // through, such as those of discrete parameters, are judged here. A parameter that is
        // neither continuous nor discrete gets a message of its own, as no value would suit it.
        if (!EncodeParameterValue(fRoster, stage.mediaNode, parameter, setting.value, &value, &numbers, &why)) {
            *error = parameter->Type() == BParameter::B_CONTINUOUS_PARAMETER ||
                             parameter->Type() == BParameter::B_DISCRETE_PARAMETER
                         ? BadValue(element, setting, why)
                         : "parameter " + Quoted(setting.key) + " of " + mStageName(stage) + " takes no value";
            return false;
        }
        status_t status = fRoster->SetParameterValue(stage.mediaNode, parameter->ID(), 0, value.data(),
                                                     value.size());
        if (status != B_OK) {
            *error = "cannot set " + element.name + " " + setting.key + ": " + strerror(status);
            return false;
        }
        // Recorded as applied at frame 0, because these values are in place before any buffer
        // flows.
        ReportChange change;
        change.origin = "pipeline";
        change.frame = 0;
        change.node = stage.shown;
        change.parameter = name;
        change.value = setting.value;
        change.values = numbers;
        change.applied = true;
        mRecordChange(change);
    }
    return true;
}

// The steps run from cheap checks to costly ones, and each relies on those before it: names are
// resolved before nodes are made, the schedule needs the source's rate, and parameters are set on
// connected nodes. After a failure the graph is only fit to be destroyed, and the destructor
// undoes what was done.
bool Graph::Build(const std::vector<Element>& elements, std::string* error)
{
    if (fRoster == nullptr) {
        *error = "no media roster";
        return false;
    }
    // With at least two elements, the first and the last are never the same one, so mMakeStage
    // need not handle an element that is both.
    if (elements.size() < 2) {
        *error = "a pipeline needs a source and a sink (e.g. 'testsrc ! null')";
        return false;
    }
    // A picture folder that cannot take a file fails now, not after an
    // hour of recording.
    if (!mCheckPictureFolder(error))
        return false;
    // The stages keep pointers to their elements: the graph's own copy,
    // with names as the add-ons spell them.
    fElements = elements;
    for (Element& element : fElements) {
        if (!mResolveName(&element, error))
            return false;
    }
    const std::vector<std::string> names = PipelineNodeNames(fElements);
    for (size_t i = 0; i < fElements.size(); i++) {
        if (!mMakeStage(fElements[i], i == 0, i + 1 == fElements.size(), error))
            return false;
        fStages.back().shown = names[i];
    }
    // Parameter names and values are checked against each node's web before
    // any node is connected: a typo fails at once, before any negotiation.
    for (Stage& stage : fStages) {
        if (stage.addOn && !mCheckParameters(stage, error))
            return false;
    }
    // Needs the source stage for its rate. It must exist before mSetParameters runs, which is
    // where timed changes are entered.
    fSchedule = std::make_unique<ChangeSchedule>(!fOptions.realtime, fSource->Rate(), &fSignal);
    fSource->SetGate(fSchedule.get());

    mNameThreads();

    // One time source for the whole graph.
    const bool fast = fOptions.realtime && fOptions.speed != 1.0;
    // A speed other than 1 counts only in real time. Offline runs get an offline time source
    // whatever the speed says.
    status_t status = fast                ? MakeSpeedClock(fRoster, fOptions.speed, &fTimeSource)
                      : fOptions.realtime ? fRoster->GetSystemTimeSource(&fTimeSource)
                                          : fRoster->CreateOfflineTimeSource(&fTimeSource);
    if (status != B_OK) {
        *error = std::string("cannot get a time source: ") + strerror(status);
        return false;
    }
    // The system time source is shared and not the graph's to release; the speed clock and the
    // offline source are. Set only after the call above succeeded, so mRelease does not release a
    // source that was never obtained.
    fOwnTimeSource = !fOptions.realtime || fast;
    for (Stage& stage : fStages) {
        status = fRoster->SetTimeSourceFor(stage.mediaNode.node, fTimeSource.node);
        if (status != B_OK) {
            *error = "cannot set the time source of " + mStageName(stage) + ": " + strerror(status);
            return false;
        }
    }

    // Left to right: each filter takes its output format from its input, so
    // the format the source proposes travels down the chain.
    for (size_t i = 0; i + 1 < fStages.size(); i++) {
        if (!mConnect(i, error))
            return false;
    }
    // After connecting: some nodes size their parameters by the format.
    for (Stage& stage : fStages) {
        if (stage.addOn && !mSetParameters(stage, error))
            return false;
    }
    if (!mCheckAnalysers(error))
        return false;
    // Comes after all the checks and connections above, so a pipeline refused by one of them never
    // gets as far as opening its output.
    if (!fSink->OpenOutput(error))
        return false;
    mPreparePictures();
    mLogArrivals();
    // The callback uses this graph, so the watcher has to be stopped before the graph goes away;
    // the destructor does that ahead of any teardown.
    fWatcher.Start(fRoster, [this](const BroadcastEvent& event) {
        mRecordBroadcast(event);
        mPublishBroadcast(event);
    });
    return true;
}

std::vector<std::string> Graph::mElementNames() const
{
    return ElementNames(fAddOns.Registry());
}

// Replaces a name that differs only in case by the known spelling. An exact match is left alone,
// and so is a path, which has to keep its case. A name that matches nothing also passes, because
// mMakeStage reports it with a suggestion.
bool Graph::mResolveName(Element* element, std::string* error) const
{
    if (element->name.find('/') != std::string::npos)
        return true;
    const std::vector<std::string> names = mElementNames();
    if (std::find(names.begin(), names.end(), element->name) != names.end())
        return true;
    const std::string match = MatchIgnoringCase(element->name, names);
    if (!match.empty())
        element->name = match;
    return true;
}

// Checks names and ranges while nothing is connected yet, and corrects the case of keys in the
// graph's copy of the element. The web is used only for this check and is dropped on return. A
// node without one yields no names, so any setting it was given fails here.
bool Graph::mCheckParameters(Stage& stage, std::string* error)
{
    BParameterWeb* web = nullptr;
    if (fRoster->GetParameterWebFor(stage.mediaNode, &web) != B_OK)
        web = nullptr;
    std::unique_ptr<BParameterWeb> owned(web);
    std::vector<std::string> names;
    for (int32 i = 0; web != nullptr && i < web->CountParameters(); i++) {
        // Null parameters carry no value, so their names are not offered as something to set.
        if (web->ParameterAt(i)->Type() != BParameter::B_NULL_PARAMETER)
            names.push_back(web->ParameterAt(i)->Name());
    }
    // The graph's copy of the element: a name matched without regard to
    // case is stored as the node spells it.
    Element& element = const_cast<Element&>(*stage.element);
    for (Setting& setting : element.settings) {
        // A change scheduled for later ("Factor@2s") names its parameter
        // before the '@'; its time and value are the schedule's to check.
        std::string key = setting.key;
        std::string time;
        const bool scheduled = SplitScheduledKey(setting.key, &key, &time);
        if (std::find(names.begin(), names.end(), key) == names.end()) {
            const std::string match = MatchIgnoringCase(key, names);
            if (match.empty()) {
                std::string list;
                for (const std::string& name : names)
                    list += (list.empty() ? "" : ", ") + name;
                *error = "unknown parameter " + Quoted(key) + " of " + mStageName(stage) + DidYouMean(key, names) +
                         " (" + (list.empty() ? std::string("it has no parameters") : "it has " + list) + ")";
                return false;
            }
            // The time is put back after the corrected name: "factor@2s" becomes "Factor@2s" for a
            // parameter called Factor.
            const std::string resolved = scheduled ? match + "@" + time : match;
            // Correcting the case can make two keys equal that looked different before, such as
            // "Factor=1 factor=2". That is refused, as the order of the settings would otherwise
            // decide silently which value holds.
            for (const Setting& other : element.settings) {
                if (&other != &setting && other.key == resolved) {
                    *error = Quoted(resolved) + " is set twice in " + Quoted(element.name) + " (element " +
                             std::to_string(element.position) + ")";
                    return false;
                }
            }
            setting.key = resolved;
            key = match;
        }
        if (scheduled)
            continue;
        // The web cannot be null from here on: without it `names` is empty, and the setting would
        // have failed above.
        BParameter* parameter = nullptr;
        for (int32 i = 0; i < web->CountParameters(); i++) {
            if (setting.key == web->ParameterAt(i)->Name())
                parameter = web->ParameterAt(i);
        }
        // Only continuous parameters have a range to compare with at this stage; other types wait
        // for EncodeParameterValue in mSetParameters.
        if (parameter->Type() == BParameter::B_CONTINUOUS_PARAMETER) {
            auto* continuous = static_cast<BContinuousParameter*>(parameter);
            std::vector<float> values;
            if (!ParseFloatList(setting.value, &values)) {
                *error = BadValue(element, setting, "not a number (or comma-separated numbers)");
                return false;
            }
            // A list such as "0.5,2" is accepted only if every number is in range, and the ends of
            // the range count as inside.
            for (float v : values) {
                if (v < continuous->MinValue() || v > continuous->MaxValue()) {
                    char range[96];
                    snprintf(range, sizeof range, "out of range %g to %g", continuous->MinValue(),
                             continuous->MaxValue());
                    *error = BadValue(element, setting, range);
                    return false;
                }
            }
        }
    }
    return true;
}

// Gives each stage the name shown to people and, when there is a router, ties the threads of its
// node to that name. It needs all stages, because the labels are counted before any name is
// chosen.
void Graph::mNameThreads()
{
    std::map<std::string, int> uses;
    for (const Stage& stage : fStages)
        uses[stage.label]++;
    for (Stage& stage : fStages) {
        // A label used once is shown as it is; otherwise the position is added, so two "gain"
        // elements at positions 2 and 3 become "gain#2" and "gain#3". Naming threads by the node's
        // name is limited to unique labels, since equal nodes could not be told apart that way.
        const bool unique = uses[stage.label] == 1;
        stage.shown = unique ? stage.label : stage.label + "#" + std::to_string(stage.position);
        const std::string& label = stage.shown;
        // The shown name is set before this test because the change records use it with or without
        // a router.
        if (fRouter == nullptr)
            continue;
        // Only nodes built on the event looper have a control thread to ask for, and a negative id
        // means there is none.
        if (auto* looper = dynamic_cast<BMediaEventLooper*>(stage.node)) {
            const thread_id thread = looper->ControlThread();
            if (thread >= 0)
                fRouter->NameThread(thread, label);
        }
        // Threads a node starts besides its control thread carry its name.
        if (unique && stage.node != nullptr)
            fRouter->NameThreadsCalled(stage.node->Name(), label);
    }
}

// Asks each node for an immediate stop, so the performance time of 0 plays no part. The flag set
// at the end keeps the destructor from stopping everything a second time.
void Graph::mStop()
{
    for (Stage& stage : fStages) {
        if (stage.registered)
            fRoster->StopNode(stage.mediaNode, 0, true);
    }
    fStopped = true;
}

// Cuts the links from the sink back to the source. Each one is marked as it goes, so a second call
// finds nothing left to disconnect.
void Graph::mDisconnect()
{
    for (size_t i = fLinks.size(); i-- > 0;) {
        Link& link = fLinks[i];
        if (!link.connected)
            continue;
        fRoster->Disconnect(link.output.node.node, link.output.source, link.input.node.node,
                            link.input.destination);
        link.connected = false;
    }
}

// Expects the links to be cut already. Nodes may be gone after ReleaseNode, so every pointer to
// them is cleared as well: the one in the stage, fSource, fSink and the analysers.
void Graph::mRelease()
{
    for (size_t i = fStages.size(); i-- > 0;) {
        Stage& stage = fStages[i];
        if (stage.registered)
            fRoster->ReleaseNode(stage.mediaNode);
        stage.registered = false;
        stage.node = nullptr;
    }
    fStages.clear();
    fSource = nullptr;
    fSink = nullptr;
    fAnalysers.clear();
    // Released last, after the nodes that run by it, and only if this graph made it.
    if (fOwnTimeSource) {
        fRoster->ReleaseNode(fTimeSource);
        fOwnTimeSource = false;
    }
}

}  // namespace zmedia::host
