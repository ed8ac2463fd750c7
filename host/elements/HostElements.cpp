/*
 * Turns checked settings into the nodes of a pipeline. A source builder opens or synthesises a
 * generator, may wrap it for conversion and measuring, and hands it to a HostSource; a sink
 * builder does the same with a writer and a HostSink; the resampler and the analyser become
 * stages. The results go into the MadeElement, and a refused setting returns false with its reason
 * in *error. Sources describe themselves into the context's input summary, which the file sink and
 * the spectrum element read later, so the source has to be made first.
 */
#include "elements/HostElements.h"

#include "core/Summary.h"
#include "elements/AnalyserNode.h"
#include "elements/Conversion.h"
#include "elements/ConvertNode.h"
#include "elements/Loudness.h"
#include "elements/FileSource.h"
#include "elements/FileWriter.h"
#include "elements/FrameFiles.h"
#include "elements/HostSink.h"
#include "elements/HostSource.h"
#include "elements/LazyLibraries.h"
#include "elements/MonitorFrames.h"
#include "elements/SpectrumPicture.h"
#include "elements/TestSignal.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zmedia::host {

namespace {

// Measured here: 256 KiB buffers move a file about a fifth faster than
// 64 KiB ones, for 2 MiB of buffers in all.
constexpr size_t kOfflineBufferBytes = 256 * 1024;
// About 21 ms at 48 kHz, against well over a second for an offline buffer of 16-bit stereo.
constexpr int64 kRealtimeBufferFrames = 1024;

std::string Quoted(const std::string& text)
{
    return "'" + text + "'";
}

// Starts with a space so that it can directly follow a quoted name; callers add their own colon or
// text after it.
std::string Where(const Element& element)
{
    return " (element " + std::to_string(element.position) + ")";
}

// An explicit buffer size wins, then the real-time size, then as many whole frames as fit the
// offline byte budget. Stereo s16 takes 4 bytes a frame, so 262144 / 4 gives 65536 frames; stereo
// float gives 32768. The floor of 1 keeps a frame wider than the budget from yielding an empty
// buffer. `channels` must not be 0, since the frame size divides.
int64 SourceBufferFrames(const RunOptions& options, SampleFormat format, uint32 channels)
{
    const size_t frameBytes = BytesPerSample(format) * channels;
    return options.bufferFrames > 0 ? options.bufferFrames
           : options.realtime       ? kRealtimeBufferFrames
                                    : int64(std::max<size_t>(1, kOfflineBufferBytes / frameBytes));
}

// Resolves links, `.` and `..`, so that two spellings of one file compare equal. A path that does
// not exist gives an empty string, so callers must rule out empty before comparing two results.
std::string RealPathOrEmpty(const std::string& path)
{
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

// The source's file settings: format= forces what the nodes get (s16 or
// float); for raw input (type=raw, or a .raw/.pcm name) it says what the
// bytes are, with rate= and channels=.
bool ReadFileSourceSettings(const ElementContext& c, std::optional<SampleFormat>* forced,
                            std::optional<RawInput>* raw, std::string* error)
{
    const Element& element = c.element;
    const std::string& location = *c.settings.Text("location");
    // A given type= decides alone and the name is then ignored: a .raw file with type=wav is not
    // read as raw, and a .wav file with type=raw is.
    const bool isRaw = c.settings.Has("type") ? strcmp(c.settings.Chosen("type", ""), "raw") == 0
                                              : ContainerForPath(location).sndfileMajor == SF_FORMAT_RAW;
    const std::string* format = c.settings.Has("format") ? c.settings.Text("format") : nullptr;
    if (!isRaw) {
        // For a file with a header, format= picks the sample type handed to the nodes, so just the
        // two types they take are accepted. Without it *forced stays empty and the choice is left
        // to OpenFileSource.
        if (format != nullptr) {
            const std::string chosen = c.settings.Chosen("format", "");
            if (chosen != "s16" && chosen != "float") {
                *error = BadValue(element, "format", *format, "s16 or float");
                return false;
            }
            *forced = chosen == "s16" ? SampleFormat::kShort : SampleFormat::kFloat;
        }
        return true;
    }
    // Raw bytes carry no header to read these from, so all three must be given; none has a
    // default.
    if (!c.settings.Has("rate") || !c.settings.Has("channels") || format == nullptr) {
        *error = "raw input " + Quoted(location) + " needs rate=HZ channels=N format=F (F: " + StoredFormatNames() + ")";
        return false;
    }
    // Here format= describes the stored bytes, which is why *forced is left alone on this path.
    // The caller tells raw input from other input by whether *raw holds a value.
    RawInput input;
    input.rate = int(c.settings.Integer("rate", 0));
    input.channels = int(c.settings.Integer("channels", 0));
    input.subtype = StoredSubtypeNamed(c.settings.Chosen("format", ""));
    *raw = input;
    return true;
}

// The sink's file settings: type= names the container (else the
// extension; WAV on standard output), format= the stored samples.
bool ReadFileSinkSettings(const ElementContext& c, OutputSettings* output, std::string* error)
{
    const Element& element = c.element;
    const std::string& location = output->path;
    // type= is looked at first, so it overrides both the extension and the WAV default of standard
    // output.
    if (c.settings.Has("type")) {
        const std::string& type = *c.settings.Text("type");
        output->container = ContainerNamed(type);
        // A null name is how both container lookups report that they found nothing.
        if (output->container.name == nullptr) {
            *error = BadValue(element, "type", type, std::string("one of ") + KnownExtensions());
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
    if (c.settings.Has("format")) {
        const std::string& format = *c.settings.Text("format");
        // A nonzero codec marks a container that encodes in its own way, so a sample format has no
        // meaning for it and is refused rather than ignored.
        if (output->container.codec != 0) {
            *error = BadValue(element, "format", format,
                              std::string(output->container.name) + " stores its own encoding, not samples of a format");
            return false;
        }
        // Two layouts are tried below, mono at 44100 and stereo at 48000, and the format is
        // refused only if the container turns down both. A container that is particular about rate
        // or channels can thus still pass here.
        output->subtype = StoredSubtypeNamed(c.settings.Chosen("format", ""));
        // A sample format the container never stores is the setting's
        // fault, whatever the stream's rate and channels: said in its
        // words now rather than as a refused connection.
        if (!ContainerHolds(output->container, output->subtype, 1, 44100) &&
            !ContainerHolds(output->container, output->subtype, 2, 48000)) {
            // Probes every format name in turn, so the message lists what this container really
            // takes without a table to keep in step.
            std::vector<std::string> held;
            for (const char* name : {"s8", "u8", "s16", "s24", "s32", "float", "double"}) {
                if (ContainerHolds(output->container, StoredSubtypeNamed(name), 1, 44100))
                    held.push_back(name);
            }
            // Joins the names as prose: s16, s24 and float become "s16, s24 or float", and two
            // names become "s16 or s24". With no names the whole clause is dropped from the
            // message.
            std::string list;
            for (size_t i = 0; i < held.size(); i++)
                list += (i == 0 ? "" : i + 1 == held.size() ? " or " : ", ") + held[i];
            *error = BadValue(element, "format", format,
                              std::string(output->container.name) + " does not store " + c.settings.Chosen("format", "") +
                                  " samples" + (list.empty() ? std::string() : "; it stores " + list));
            return false;
        }
    }
    return true;
}

// The channels and rate asked for, at either end; `describesInput`: the
// source's rate= and channels= say what raw bytes are instead.
bool ReadConversion(const ElementContext& c, bool describesInput, ConversionSettings* out, std::string* error)
{
    // Shared by file sources and sinks. Zero for rate or channels stands for "not asked for".
    const CheckedSettings& s = c.settings;
    // For raw input the two keys have already been used to describe the bytes. Reading them again
    // here would also request a conversion, so both fields keep their defaults.
    if (!describesInput) {
        out->rate = double(s.Integer("rate", 0));
        out->channels = uint32(s.Integer("channels", 0));
    }
    out->quality = QualityOf(s);
    if (s.Has("map")) {
        std::string why;
        if (!ParseChannelMap(*s.Text("map"), &out->map, &why)) {
            *error = BadValue(c.element, "map", *s.Text("map"), why);
            return false;
        }
        // Set only once the map has parsed; MakeConvertElement makes the same mark and tests it to
        // see whether a map was given.
        out->mapped = true;
    }
    return true;
}

// Decides whether a file source gets a converting generator at all. A key read by ReadConversion
// or ReadPart but absent from this test would be silently ignored when given alone. For raw input,
// rate= and channels= do not count, as they ask for no change.
bool AnyConversion(const CheckedSettings& s, bool describesInput)
{
    if (!describesInput && (s.Has("rate") || s.Has("channels")))
        return true;
    for (const char* key : {"map", "quality", "start", "length", "end", "limit"}) {
        if (s.Has(key))
            return true;
    }
    return false;
}

// start=, length= and end= in frames of the input at `rate`.
bool ReadPart(const ElementContext& c, double rate, ConversionSettings* out, std::string* error)
{
    // `rate` must be the rate of the input before any conversion, because the frame counts are
    // applied to the input.
    const CheckedSettings& s = c.settings;
    std::string why;
    // Start is parsed before the loop because end= is turned into a length by subtracting it.
    if (s.Has("start") && !ParseFrameTime(*s.Text("start"), rate, &out->start, &why)) {
        *error = BadValue(c.element, "start", *s.Text("start"), why);
        return false;
    }
    // Both keys set the same field, so accepting the two together would let one quietly win.
    if (s.Has("length") && s.Has("end")) {
        *error = Quoted(c.element.name) + Where(c.element) + ": give length= or end=, not both";
        return false;
    }
    for (const char* key : {"length", "end"}) {
        if (!s.Has(key))
            continue;
        int64 frames = 0;
        if (!ParseFrameTime(*s.Text(key), rate, &frames, &why)) {
            *error = BadValue(c.element, key, *s.Text(key), why);
            return false;
        }
        // An end is a position, and the settings hold a length. At 48000 Hz a start of one second
        // and an end of three give 144000 - 48000 = 96000 frames. An end equal to the start passes
        // with a length of 0; an earlier one is refused, so the length never goes negative here.
        if (strcmp(key, "end") == 0) {
            if (frames < out->start) {
                *error = BadValue(c.element, key, *s.Text(key), "the end comes before the start");
                return false;
            }
            frames -= out->start;
        }
        out->length = frames;
    }
    return true;
}

// Settings that can be judged alone are checked before the file is opened; start=, length= and
// end= have to wait, since they need the file's rate.
bool MakeFileSource(const ElementContext& c, MadeElement* made, std::string* error)
{
    const std::string& location = *c.settings.Text("location");
    if (c.options.normalizing && location == "-") {
        *error = "--normalize reads the input twice: give a file, not standard input";
        return false;
    }
    LiveCapture live;
    if (!ReadLiveCapture(c, &live, error))
        return false;
    std::optional<SampleFormat> forced;
    std::optional<RawInput> raw;
    if (!ReadFileSourceSettings(c, &forced, &raw, error))
        return false;
    // The raw description is passed as a pointer, null when the input is not raw; it points into
    // this function's local. On failure the opener has already filled *error.
    std::unique_ptr<SampleGenerator> generator =
        OpenFileSource(location, forced, error, c.options.stallSeconds, raw ? &*raw : nullptr, c.options.stop);
    if (!generator)
        return false;
    // Without any conversion setting the file's generator is used as it is, with no wrapper in
    // between.
    if (AnyConversion(c.settings, raw.has_value())) {
        ConversionSettings conversion;
        // ReadPart needs the unconverted rate, so it has to run before the generator is moved into
        // the converting one, which may report another.
        if (!ReadConversion(c, raw.has_value(), &conversion, error) ||
            !ReadPart(c, generator->Rate(), &conversion, error))
            return false;
        std::string why;
        generator = MakeConvertingGenerator(std::move(generator), conversion, &why);
        if (!generator) {
            *error = Quoted(location) + ": " + why;
            return false;
        }
    }
    // Described after the conversion is in place, so the summary is that of the generator the
    // pipeline will read from. Describing it earlier would bypass the converting wrapper.
    generator->Describe(c.inputSummary);
    generator = MeasuredIfAsked(c.options, std::move(generator));
    // Computed before the constructor call because the generator is moved away there, and the
    // order in which call arguments are evaluated is not fixed.
    const int64 frames = SourceBufferFrames(c.options, generator->Format(), generator->Channels());
    auto* source = new HostSource(c.declaration.name, std::move(generator), frames, c.options.bufferCount, c.signal);
    source->SetLive(live);
    made->source = SourceOf(made, source);
    return true;
}

// Checks the path, then the container and format, then the conversion, and builds the writer last.
// These checks run in the measuring pass too, so a bad output is refused before the input has been
// read once.
bool MakeFileSink(const ElementContext& c, MadeElement* made, std::string* error)
{
    const std::string& location = *c.settings.Text("location");
    const bool toStandardOutput = location == "-";
    // What stands at the path first: a folder has no extension to judge,
    // and the finished file is renamed over the path, which would replace a
    // device such as /dev/null rather than write to it.
    struct stat status;
    // A failing stat, as for a file that does not exist yet, is no error here and goes on to the
    // settings. It follows links, so a link to a regular file counts as one.
    if (!toStandardOutput && stat(location.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            *error = "output " + Quoted(location) + " is a directory";
            return false;
        }
        if (!S_ISREG(status.st_mode)) {
            *error = "output " + Quoted(location) +
                     " is not a regular file (use 'null' to discard the output, 'location=-' for standard output)";
            return false;
        }
    }
    OutputSettings output;
    output.path = location;
    output.dataFd = c.dataFd;
    if (!ReadFileSinkSettings(c, &output, error))
        return false;
    // Both values come from what the source left in the summary: its sample format, as the subtype
    // to keep, and its tags.
    output.keptSubtype = StoredSubtypeNamed(c.inputSummary->sampleFormat);
    output.tags = c.inputSummary->tags;
    // Only a source made by the same kind of element is compared, and the test against c.element
    // keeps an element from being compared with itself.
    if (!toStandardOutput && c.source != nullptr && c.source != &c.element && c.source->name == c.declaration.name) {
        const std::string* input = c.source->Find("location");
        // Resolved paths are compared, so `./a.wav` and `a.wav` count as the same file. Standard
        // input gives an empty string and is skipped; an output that does not exist resolves to
        // empty and so cannot match.
        const std::string a = input == nullptr || *input == "-" ? std::string() : RealPathOrEmpty(*input);
        if (!a.empty() && a == RealPathOrEmpty(location)) {
            *error = "output " + Quoted(location) + " is the input file";
            return false;
        }
    }
    made->outputPath = location;
    made->outputContainer = output.container;
    SinkConversion conversion;
    // At a sink, rate= and channels= always ask for a conversion, whatever the source used them
    // for.
    if (!ReadConversion(c, false, &conversion.conversion, error))
        return false;
    conversion.opus = output.container.codec == SF_FORMAT_OPUS;
    // The presence of limit= switches limiting on, and its value replaces the ceiling, which
    // otherwise keeps the default of SinkConversion.
    conversion.limit = c.settings.Has("limit");
    conversion.ceilingDb = c.settings.Number("limit", conversion.ceilingDb);
    ApplyRunLevels(c.options, &conversion);
    // --normalize's measuring pass writes nothing.
    made->sink = SinkOf(made, new HostSink(c.declaration.name,
                                           MakeConvertingWriter(c.options.measureOnly ? MakeNullWriter()
                                                                                      : MakeFileWriter(output),
                                                                conversion),
                                           c.signal));
    return true;
}

}  // namespace

// Both a missing quality= and "high" end in the last branch, so the default here and the final
// case must stay the same.
ResampleQuality QualityOf(const CheckedSettings& s)
{
    const std::string q = s.Chosen("quality", "high");
    return q == "quick"       ? ResampleQuality::kQuick
           : q == "low"       ? ResampleQuality::kLow
           : q == "medium"    ? ResampleQuality::kMedium
           : q == "very-high" ? ResampleQuality::kVeryHigh
                              : ResampleQuality::kHigh;
}

// Records the node and returns the same object as a RunSource, so the caller can fill both fields
// in one statement. It does not set made->source itself; the caller must assign the result.
RunSource* SourceOf(MadeElement* made, HostSource* source)
{
    made->node = source;
    return source;
}

// As with SourceOf, made->sink is left for the caller to assign.
RunSink* SinkOf(MadeElement* made, HostSink* sink)
{
    made->node = sink;
    return sink;
}

// Overwrites these five fields and leaves the rest, so the ceiling of limit= and the ceiling of
// the run's gain stay separate values.
void ApplyRunLevels(const RunOptions& options, SinkConversion* conversion)
{
    conversion->measure = options.levels;
    conversion->gainDb = options.outputGainDb;
    conversion->gainNote = options.gainNote;
    conversion->gainToPeak = options.gainToPeak;
    conversion->gainCeilingDb = options.gainCeilingDb;
}

// Takes the generator over in either case. Callers must go on with the returned pointer, as the
// one they passed in is empty afterwards.
std::unique_ptr<SampleGenerator> MeasuredIfAsked(const RunOptions& options, std::unique_ptr<SampleGenerator> generator)
{
    return options.levels ? MakeMeasuringGenerator(std::move(generator)) : std::move(generator);
}

// Fills a local copy and stores it at the end, so *out is untouched when a setting is refused.
bool ReadLiveCapture(const ElementContext& c, LiveCapture* out, std::string* error)
{
    LiveCapture live;
    live.enabled = c.settings.Flag("live", false);
    // Milliseconds become whole microseconds, and adding 0.5 before the truncating cast rounds to
    // the nearest: 1.2346 ms is 1234.6, plus 0.5 is 1235.1, stored as 1235. This holds for values
    // that are not negative.
    live.latency = bigtime_t(c.settings.Number("latency", 0.0) * 1000.0 + 0.5);
    live.jitter = bigtime_t(c.settings.Number("jitter", 0.0) * 1000.0 + 0.5);
    live.seed = uint32(c.settings.Integer("seed", live.seed));
    // Tests whether the keys were given, not their values, so latency=0 without live=true is
    // refused as well.
    const bool timingGiven = c.settings.Has("latency") || c.settings.Has("jitter");
    if (timingGiven && !live.enabled) {
        *error = Quoted(c.element.name) + Where(c.element) + ": latency and jitter describe a live source; add live=true";
        return false;
    }
    if (live.enabled && !c.options.realtime) {
        *error = Quoted(c.element.name) + Where(c.element) + " live=true captures in real time: add --realtime";
        return false;
    }
    *out = live;
    return true;
}

bool MakeFileElement(const ElementContext& c, MadeElement* made, std::string* error)
{
    // The place in the pipeline gives the direction: the first element reads the file, a later one
    // writes it.
    return c.first ? MakeFileSource(c, made, error) : MakeFileSink(c, made, error);
}

// Settings not given keep the defaults of TestSignalSettings, as each field is its own fallback.
// The live settings are the one thing here that can be refused.
bool MakeTestSignalElement(const ElementContext& c, MadeElement* made, std::string* error)
{
    const CheckedSettings& s = c.settings;
    TestSignalSettings settings;
    const std::string wave = s.Chosen("wave", "sine");
    settings.wave = wave == "sweep"     ? TestSignalSettings::Wave::kSweep
                    : wave == "noise"   ? TestSignalSettings::Wave::kNoise
                    : wave == "silence" ? TestSignalSettings::Wave::kSilence
                                        : TestSignalSettings::Wave::kSine;
    settings.frequency = s.Number("freq", settings.frequency);
    settings.endFrequency = s.Number("to", settings.endFrequency);
    settings.amplitude = s.Number("amplitude", settings.amplitude);
    settings.dc = s.Number("dc", settings.dc);
    settings.seconds = s.Number("seconds", settings.seconds);
    settings.rate = float(s.Number("rate", settings.rate));
    settings.channels = uint32(s.Integer("channels", settings.channels));
    settings.format = strcmp(s.Chosen("format", "s16"), "float") == 0 ? SampleFormat::kFloat : SampleFormat::kShort;
    // The same seed= is read again by ReadLiveCapture, so one value drives both the signal
    // settings and the capture jitter.
    settings.seed = uint32(s.Integer("seed", settings.seed));
    LiveCapture live;
    if (!ReadLiveCapture(c, &live, error))
        return false;
    // Taken from the settings rather than the generator, which is possible because no conversion
    // comes between them.
    const int64 frames = SourceBufferFrames(c.options, settings.format, settings.channels);
    std::unique_ptr<SampleGenerator> generator = MakeTestSignal(settings);
    generator->Describe(c.inputSummary);
    generator = MeasuredIfAsked(c.options, std::move(generator));
    auto* source = new HostSource(c.declaration.name, std::move(generator), frames, c.options.bufferCount, c.signal);
    source->SetLive(live);
    made->source = SourceOf(made, source);
    return true;
}

bool MakeConvertElement(const ElementContext& c, MadeElement* made, std::string* error)
{
    const CheckedSettings& s = c.settings;
    const std::string shown = Quoted(c.declaration.name) + Where(c.element);
    ConversionSettings conversion;
    conversion.rate = double(s.Integer("rate", 0));
    conversion.channels = uint32(s.Integer("channels", 0));
    conversion.quality = QualityOf(s);
    if (s.Has("map")) {
        std::string why;
        if (!ParseChannelMap(*s.Text("map"), &conversion.map, &why)) {
            *error = BadValue(c.element, "map", *s.Text("map"), why);
            return false;
        }
        conversion.mapped = true;
    }
    // Any one of the three is enough: a rate, a channel count or a map. With none the node would
    // have nothing to change.
    if (conversion.rate <= 0.0 && conversion.channels == 0 && !conversion.mapped) {
        *error = shown + " needs channels=N or map=C,C,...";
        return false;
    }
    auto* node = new ConvertNode(c.declaration.name, shown, conversion, c.options.bufferCount, c.signal);
    // The one object serves as both stage and node, so both fields must point to it.
    made->stage = node;
    made->node = node;
    return true;
}

// Discards the frames, yet still puts the converting writer in front, so that measuring and the
// run's gain work without an output file.
bool MakeNullElement(const ElementContext& c, MadeElement* made, std::string*)
{
    SinkConversion conversion;
    ApplyRunLevels(c.options, &conversion);
    made->sink = SinkOf(made, new HostSink(c.declaration.name, MakeConvertingWriter(MakeNullWriter(), conversion), c.signal));
    return true;
}

bool MakeSpectrumElement(const ElementContext& c, MadeElement* made, std::string* error)
{
    const CheckedSettings& s = c.settings;
    AnalyserSettings settings;
    // The defaults follow the input: its rate sets the hop and transform,
    // and what follows sets the band count (a sonogram's rows, a scope's
    // bars, a picture's height) unless size= is given.
    if (c.inputSummary != nullptr && c.inputSummary->rate > 0.0)
        settings.rate = double(c.inputSummary->rate);
    // Position counts from 1 while the pipeline index counts from 0, hence the subtraction. A
    // result of 0 or less means the followers give no size, and the default band count stays.
    if (!s.Has("size") && c.pipeline != nullptr) {
        const int32 fitted = ElementsForFollowers(*c.pipeline, size_t(c.element.position - 1));
        if (fitted > 0)
            settings.elements = fitted;
    }
    if (s.Has("size"))
        settings.elements = int32(s.Integer("size", settings.elements));
    settings.fftSize = int32(s.Integer("fft", settings.fftSize));
    if (s.Has("hop"))
        settings.hop = int32(s.Integer("hop", settings.hop));
    const std::string window = s.Chosen("window", "hann");
    settings.window = window == "hamming"    ? AnalyserWindow::kHamming
                      : window == "blackman" ? AnalyserWindow::kBlackman
                      : window == "rect"     ? AnalyserWindow::kRectangular
                                             : AnalyserWindow::kHann;
    // mix, or a channel from 1.
    settings.channel = uint32(s.Integer("channel", 0));
    settings.scale = strcmp(s.Chosen("scale", "db"), "linear") == 0 ? AnalyserScale::kLinear : AnalyserScale::kDecibel;
    settings.floorDb = s.Number("floor", settings.floorDb);
    settings.ceilingDb = s.Number("ceiling", settings.ceilingDb);
    settings.gain = s.Number("gain", settings.gain);
    settings.layout = strcmp(s.Chosen("layout", "log"), "linear") == 0 ? AnalyserLayout::kLinear : AnalyserLayout::kLog;
    settings.lowHz = s.Number("low", settings.lowHz);
    settings.highHz = s.Number("high", settings.highHz);
    // Checked once all fields are set, since the rate and band count may have come from the input
    // or the followers. It also comes before the library is loaded, so a wrong setting is reported
    // even where FFTW is absent.
    const std::string why = settings.Check();
    if (!why.empty()) {
        *error = std::string(c.declaration.name) + Where(c.element) + ": " + why;
        return false;
    }
    std::string unavailable;
    // FFTW is loaded at run time. Trying it here turns a missing library into an ordinary error
    // before the analyser is created.
    if (!LoadFftwLibrary(&unavailable)) {
        *error = Quoted(c.declaration.name) + Where(c.element) + ": " + unavailable;
        return false;
    }
    auto* analyser = new AnalyserNode(c.declaration.name, settings, c.signal);
    made->stage = analyser;
    made->node = analyser;
    return true;
}

bool MakeFramesElement(const ElementContext& c, MadeElement* made, std::string* error)
{
    const std::string& location = *c.settings.Text("location");
    if (c.first) {
        // Elements and rate are passed as 0 when not given; OpenFrameSource judges them and fills
        // *error if it returns null.
        std::unique_ptr<SampleGenerator> generator =
            OpenFrameSource(location, uint32(c.settings.Integer("elements", 0)), float(c.settings.Number("rate", 0)),
                            error);
        if (!generator)
            return false;
        // Described but not wrapped for measuring, unlike the file and test sources. The run's
        // buffer size is not used either, since the buffer length is fixed below.
        generator->Describe(c.inputSummary);
        // One frame a buffer: a monitor takes each buffer as one spectrum.
        made->source =
            SourceOf(made, new HostSource(c.declaration.name, std::move(generator), 1, c.options.bufferCount, c.signal));
        return true;
    }
    made->outputPath = location;
    // The frame writer is used directly, with no converting writer in front, so the run's gain and
    // measuring are not applied to these frames.
    made->sink = SinkOf(made, new HostSink(c.declaration.name, MakeFrameWriter(location), c.signal));
    return true;
}

bool MakePictureElement(const ElementContext& c, MadeElement* made, std::string* error)
{
    const CheckedSettings& s = c.settings;
    PictureSettings settings;
    settings.location = *s.Text("location");
    // Zero means the size was not given, and the pixel limit below is tested only when both sides
    // are known.
    settings.width = int32(s.Integer("width", 0));
    settings.height = int32(s.Integer("height", 0));
    settings.colourMap = s.Chosen("colormap", "sonogram");
    settings.brightness = float(s.Number("brightness", settings.brightness));
    if (const std::string* title = s.Text("title"))
        settings.title = *title;
    settings.axes = s.Flag("axes", true);
    // Widened before multiplying: 65536 x 65536 is 4294967296, which does not fit in 32 bits and
    // would escape the limit.
    if (settings.width > 0 && settings.height > 0 && int64(settings.width) * settings.height > kMaxPicturePixels) {
        *error = Quoted(c.declaration.name) + Where(c.element) + ": " + std::to_string(settings.width) + " x " +
                 std::to_string(settings.height) + " is larger than " + std::to_string(kMaxPicturePixels) +
                 " pixels";
        return false;
    }
    struct stat status;
    // `status` is filled only when stat succeeds, so its mode must be tested second. A path that
    // does not exist passes.
    if (stat(settings.location.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        *error = "output " + Quoted(settings.location) + (S_ISDIR(status.st_mode) ? " is a directory" : " is not a regular file");
        return false;
    }
    made->outputPath = settings.location;
    made->sink = SinkOf(made, new HostSink(c.declaration.name, MakePictureWriter(settings), c.signal));
    return true;
}

}  // namespace zmedia::host
