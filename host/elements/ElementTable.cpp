/*
 * Holds the host's pipeline elements as data and uses that one table both to check what a user
 * typed and to print the usage, info, man page and shell completion texts. MakeTable builds the
 * declarations, HostElements keeps them for the life of the process, and the rest refers to them
 * in place. A typed element goes through CheckElement: its place is settled, each setting is
 * parsed against the declaration for that place, defaults are filled in, then needed settings are
 * looked for. The result is a CheckedSettings whose getters hand out the values. Accepted and
 * printed ranges come from the same fields, so a changed declaration changes both.
 */
#include "elements/ElementTable.h"

#include "core/Decibels.h"

#include "core/Suggest.h"
#include "elements/HostElements.h"
#include "elements/AlsaAudio.h"
#include "elements/JackAudio.h"
#include "elements/PipeWireAudio.h"
#include "elements/PluginCatalog.h"
#include "elements/PluginElements.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <strings.h>

namespace zmedia::host {

// The plugin rows at the end of MakeTable take their names from these two constants, so a new
// value here also renames the element in the usage, the man page and the completion.
const char* const kLv2ElementName = "lv2";
const char* const kLadspaElementName = "ladspa";

namespace {

using K = SettingKind;

// The capture-device settings every file-like source takes.
SettingDeclaration Live()
{
    // Fields go by position: key, places, kind, metavar, text, default. The default is text that
    // ParseValue reads like a typed value, so Flag gives false for an untyped live= at a place
    // that takes it, whatever fallback its caller passes.
    return {"live", kFirst, K::kBoolean, nullptr, "behave like a capture device (with --realtime)", "false"};
}
SettingDeclaration LiveDelay(const char* key, const char* text)
{
    // Both bounds are legal values: 0 and 10000 ms pass, 10001 does not. The default "0" has to
    // lie inside them, as CheckElement takes up a default only when it parses.
    SettingDeclaration s{key, kFirst, K::kNumber, "MS", text, "0", "ms", 0.0, 10000.0};
    return s;
}

// Each block fills one declaration in steps: the list of settings first, then fields such as
// choices, required and minimumExcluded, mostly reached by index. A setting put in the middle of a
// list moves the indexes after it, so those lines must be changed with it. A key may stand twice
// in one element when its two entries share no place, as format= does in 'file': SettingsAt then
// yields one of them for each end.
std::vector<ElementDeclaration> MakeTable()
{
    // The first word of an entry is the name that Chosen returns; the words in the inner braces
    // are other spellings of it, so format=16 and format=short both read as s16. The reading and
    // the writing end of 'file' share this list.
    const std::vector<Choice> storedFormats = {
        {"s8"}, {"u8", {"8"}}, {"s16", {"16", "short"}}, {"s24", {"24"}}, {"s32", {"32"}}, {"float", {"f32"}}, {"double"}};
    std::vector<ElementDeclaration> table;

    {
        ElementDeclaration e{"file", kFirst | kLast, "raw audio", "raw audio",
                      "audio files and pipes (first: reads; last: writes)", {}, {}, MakeFileElement};
        // type=, format=, rate= and channels= have one entry for reading and one for writing, as
        // their texts, kinds or defaults differ; map= and quality= serve both ends with one.
        // start=, length= and end= are plain text to CheckElement, which lets any wording through:
        // reading a time out of it is left to a later step, and so is the rule that end= stands
        // instead of length=.
        e.settings = {
            {"location", kFirst | kLast, K::kText, "PATH|-", "the file; '-' is standard input (first) or output (last)"},
            {"format", kFirst, K::kChoice, nullptr,
             "the samples the nodes get, s16 or float (raw input: how the bytes are stored)"},
            {"type", kFirst, K::kChoice, nullptr, "raw: headerless samples, with rate, channels and format", "auto"},
            {"type", kLast, K::kText, "TYPE", "the container (else the extension's; WAV on standard output)"},
            {"format", kLast, K::kChoice, nullptr,
             "the stored samples (default: the input's, where the container holds it)"},
            {"rate", kFirst, K::kInteger, "HZ", "the rate the nodes get, resampled (raw input: the file's rate)",
             nullptr, "Hz", 1, 768000},
            {"channels", kFirst, K::kInteger, "N",
             "the channels the nodes get, mixed down or up (raw input: the file's channel count)", nullptr, nullptr, 1,
             64},
            {"rate", kLast, K::kInteger, "HZ", "the rate stored, resampled (default: the stream's; Opus: 48000 where "
             "it cannot code the stream's)", nullptr, "Hz", 1, 768000},
            {"channels", kLast, K::kInteger, "N", "the channels stored, mixed down or up", nullptr, nullptr, 1, 64},
            {"map", kFirst | kLast, K::kText, "C,C,...", "which channel (from 1; 0: silence) each channel takes"},
            {"quality", kFirst | kLast, K::kChoice, nullptr, "the resampler's quality", "high"},
            {"start", kFirst, K::kText, "TIME", "the part starts here: seconds, h:m:s, 250ms or N samples", "0"},
            {"length", kFirst, K::kText, "TIME", "the part's length (default: to the end)"},
            {"end", kFirst, K::kText, "TIME", "the part ends here (instead of length)"},
            {"limit", kLast, K::kNumber, "DB", "a limiter's ceiling in dBFS: no sample is stored over it", nullptr,
             "dB", -60.0, 0.0},
            Live(),
            LiveDelay("latency", "live: how late each buffer arrives after its last frame"),
            LiveDelay("jitter", "live: up to this much later again, at random"),
        };
        // Index 0 is location=. CheckElement prints the metavar of a needed setting, so an entry
        // marked required must have one.
        e.settings[0].required = true;
        e.settings[1].choices = storedFormats;
        e.settings[2].choices = {{"auto"}, {"raw", {"pcm"}}};
        // Expects returns this sentence ahead of the list of choices, so type=wav on a reading
        // 'file' is answered with the reason instead of a bare "auto or raw".
        e.settings[2].expects = "the input's type is read from the file; type=raw reads headerless samples";
        e.settings[4].choices = storedFormats;
        e.settings[10].choices = {{"quick"}, {"low"}, {"medium"}, {"high", {"hq"}}, {"very-high", {"vhq"}}};
        e.reportsLocation = kFirst | kLast;
        // The usage and the man page print one entry for each role, so the two ends are described
        // apart. @CONTAINERS@ is a mark that Expand replaces when the text is printed.
        // PrintManElements adds a closing full stop, so the texts here end without one.
        e.roles = {
            {kFirst,
             "reads WAV, FLAC, AIFF, Ogg, MP3 and whatever else libsndfile reads, any channel count, also "
             "from a pipe and as a stream of unknown length; '-' is standard input. The nodes get 8- and "
             "16-bit files as s16, the rest (24-, 32-bit, float) as float (format= forces one). A file "
             "shorter than its header says is read to its end and fails the run, unless --accept-truncated. "
             "type=raw (or a .raw or .pcm name) reads headerless little-endian samples and needs rate=, "
             "channels= and format= (s8, u8, s16, s24, s32, float or double). For any other input rate= and "
             "channels= convert what the nodes get: libsoxr resamples (quality=), mono, stereo and 5.1 mix "
             "down and up with the usual matrices (a mix-down never clips), map= picks or reorders channels. "
             "start= and length= (or end=) read a part, exact to the frame; a file whose container can seek is not "
             "read before it"},
            {kLast,
             "the container named by type= or by the extension (@CONTAINERS@); '-' is standard output, WAV unless type= "
             "says otherwise (a pipe gets a WAV stream of unknown length). The samples keep the input's "
             "format (a 24-bit file stays 24-bit) where the container holds it, else the nodes' (s16 or "
             "float); format= chooses. Text tags (title, artist, album, ...) are copied where both "
             "containers hold them. A file is written unnamed and gets its name only when the run "
             "succeeded (a link is written through). rate=, channels= and map= convert what is stored as the "
             "source's do; Opus, which codes 48 kHz and a few lower rates, gets other rates resampled to 48 kHz. "
             "limit=DB holds every sample at or under that ceiling (dBFS)"},
        };
        // The declaration is copied into the table here; a field set on e after this would not
        // reach it.
        table.push_back(e);
    }
    {
        ElementDeclaration e{"testsrc", kFirst, "nothing", "raw audio", "test signal (first only)", {}, {},
                      MakeTestSignalElement};
        // to= has no default value because it depends on the rate: nothing is stored for it when
        // it is not typed, and Number then gives its caller's fallback. The seed's upper bound,
        // 4294967295, is the largest unsigned 32-bit value.
        e.settings = {
            {"wave", kFirst, K::kChoice, nullptr, "the waveform", "sine"},
            {"freq", kFirst, K::kNumber, "HZ", "the frequency; a sweep's start", "440", "Hz", 0.0},
            {"to", kFirst, K::kNumber, "HZ", "a sweep's end (default 0.45 of the rate)", nullptr, "Hz", 0.0},
            {"amplitude", kFirst, K::kNumber, "A", "the peak, a fraction of full scale", "0.5"},
            {"dc", kFirst, K::kNumber, "D", "added to every sample, a fraction of full scale", "0"},
            {"seconds", kFirst, K::kNumber, "S", "the length", "5", "s", 0.0, 86400.0},
            {"rate", kFirst, K::kNumber, "HZ", "the sample rate", "44100", "Hz", 1.0, 768000.0},
            {"channels", kFirst, K::kInteger, "N", "the channel count", "2", nullptr, 1, 64},
            {"format", kFirst, K::kChoice, nullptr, "the samples", "s16"},
            {"seed", kFirst, K::kInteger, "N", "the noise's (and a live source's jitter's) seed", "1", nullptr, 0,
             4294967295.0},
            Live(),
            LiveDelay("latency", "live: how late each buffer arrives after its last frame"),
            LiveDelay("jitter", "live: up to this much later again, at random"),
        };
        e.settings[0].choices = {{"sine"}, {"sweep"}, {"noise"}, {"silence"}};
        // Zero bounds the frequency but is not itself legal: freq=0 is refused, freq=0.5 passes,
        // and the range is printed as "above 0".
        e.settings[1].minimumExcluded = true;
        e.settings[2].minimumExcluded = true;
        // Index 6 is rate=, a kNumber, so 44100.0 is a legal way to write it. The whole flag turns
        // away 44100.5 and makes Expects say "a whole number".
        e.settings[6].whole = true;
        e.settings[8].choices = {{"s16", {"short", "16"}}, {"float", {"f32"}}};
        e.roles = {{kFirst,
                    "the built-in test signal; a sweep goes from freq to 'to'; amplitude and dc are fractions of "
                    "full scale. live=true makes it, like a file source, behave like a capture device (with "
                    "--realtime): each buffer is complete when the clock has passed its last frame and arrives "
                    "LATENCY plus up to JITTER ms later, stamped with its capture time; a capture that finds no "
                    "free buffer is an overrun. ZRDC behind it grants the source a recording delay"}};
        table.push_back(e);
    }
    {
        ElementDeclaration e{"jack", kFirst | kLast, "raw audio", "raw audio",
                      "JACK ports (first: capture; last: playback)", {}, {}, MakeJackElement};
        // seconds= keeps 0 as a legal value, since it means recording until interrupted; excluding
        // the minimum would take that away. channels= and seconds= belong to the first place
        // alone, so a playback element that names them is told they are unknown settings.
        e.settings = {
            {"client", kFirst | kLast, K::kText, "NAME", "the JACK client's name (zmedia-capture, zmedia-playback)"},
            {"server", kFirst | kLast, K::kText, "NAME", "the server (else $JACK_DEFAULT_SERVER, else the default)"},
            {"port", kFirst | kLast, K::kText, "PREFIX", "the ports' name prefix (in, out)"},
            {"ports", kFirst | kLast, K::kText, "system|none|PORT,...", "the ports to connect to", "system"},
            {"channels", kFirst, K::kInteger, "N", "capture: the channel count (default: one per port named)",
             nullptr, nullptr, 1, 64},
            {"seconds", kFirst, K::kNumber, "S", "capture: the length; 0 records until interrupted", "10", "s",
             0.0, 86400.0},
        };
        e.roles = {
            {kFirst,
             "captures from a JACK server (with --realtime): input ports PREFIX_1, ... (in_1, ...) connected "
             "to the named ports or to the system's capture ports; float at the server's rate, in buffers of "
             "whole periods stamped with the capture time of their first frame. The server is server=, else "
             "$JACK_DEFAULT_SERVER, else the default one; zmedia starts none"},
            {kLast,
             "plays to a JACK server (with --realtime; the stream's rate must be the server's): output ports "
             "out_1, ... connected to the named or the system's playback ports. Playback starts when the "
             "first buffer is due: its start time plus the delay granted to the source"},
        };
        table.push_back(e);
    }
    {
        ElementDeclaration e{"alsa", kFirst | kLast, "raw audio", "raw audio",
                             "an ALSA device (first: capture; last: playback)", {}, {}, MakeAlsaElement};
        // The smallest buffer, 32, is two of the smallest periods, 2 x 16. CheckElement looks at
        // one setting at a time, though, so it cannot tell whether buffer= holds two of the period
        // chosen beside it: period=1024 with buffer=32 passes here. channels= and rate= are for
        // capture; a playback element does not take them.
        e.settings = {
            {"device", kFirst | kLast, K::kText, "NAME", "the ALSA device: default, hw:CARD[,DEV], plughw:..., or a PCM name "
             "of the ALSA configuration", "default"},
            {"period", kFirst | kLast, K::kInteger, "N", "the device's period (it may round it)", "1024", "samples", 16,
             1 << 20},
            {"buffer", kFirst | kLast, K::kInteger, "N", "the device's buffer, at least two periods (default: four periods)",
             nullptr, "samples", 32, 1 << 22},
            {"channels", kFirst, K::kInteger, "N", "capture: the channel count (default: 2, or what the device has)",
             nullptr, nullptr, 1, 64},
            {"rate", kFirst, K::kInteger, "HZ", "capture: the rate (default: the device's nearest 48000 Hz)", nullptr, "Hz",
             1, 768000},
            {"seconds", kFirst, K::kNumber, "S", "capture: the length; 0 records until interrupted", "10", "s", 0.0,
             86400.0},
        };
        e.roles = {
            {kFirst,
             "captures from an ALSA device (with --realtime): float at the device's rate, in buffers of whole periods "
             "(one period unless --buffer-frames says otherwise) stamped with the capture time of their first frame. "
             "Overruns are recovered from and counted; a device that fails ends the recording, and the run fails"},
            {kLast,
             "plays to an ALSA device (with --realtime): a stream at a rate the device does not take is resampled to "
             "its nearest one, and the summary says so. Underruns are recovered from and counted; a device that fails "
             "fails the run"},
        };
        table.push_back(e);
    }
    {
        ElementDeclaration e{"pipewire", kFirst | kLast, "raw audio", "raw audio",
                      "PipeWire nodes (first: capture; last: playback)", {}, {}, MakePipeWireElement};
        // target=, remote= and name= have no default in the table, so Text returns null when they
        // were not typed and its caller can tell that from a given word. "none" is plain text here
        // and not a choice, so its spelling is not checked at this stage.
        e.settings = {
            {"target", kFirst | kLast, K::kText, "NAME|ID|none",
             "the node to link to, by node.name or id (default: the default source or sink; none: no links)"},
            {"remote", kFirst | kLast, K::kText, "NAME", "the server (else $PIPEWIRE_REMOTE, else the default)"},
            {"name", kFirst | kLast, K::kText, "NAME", "the stream's node name (zmedia-capture, zmedia-playback)"},
            {"channels", kFirst, K::kInteger, "N", "capture: the channel count (default: the target's ports)",
             nullptr, nullptr, 1, 64},
            {"seconds", kFirst, K::kNumber, "S", "capture: the length; 0 records until interrupted", "10", "s",
             0.0, 86400.0},
        };
        e.roles = {
            {kFirst,
             "captures from a PipeWire server (with --realtime) through a stream of its own, linked by zmedia to "
             "the target's outputs (a sink's are its monitor: what it plays), so no session manager is needed; "
             "float at the graph's rate, in buffers of one period of the graph (--buffer-frames: whole periods), "
             "stamped with the capture time of their first frame. Frames the run could not take are counted as "
             "overruns"},
            {kLast,
             "plays to a PipeWire server (with --realtime): a stream linked to the target's inputs (a mono "
             "stream to all of them); a stream at another rate than the graph's is resampled to it (libsoxr). "
             "Playback starts when the first buffer is due; cycles it could not fill are counted as underruns. "
             "PulseAudio desktops that run PipeWire's pulse server are served by it"},
        };
        table.push_back(e);
    }
    {
        // With no settings at all, any key typed on it is refused with "(it takes none)", and
        // PrintElementInfo prints "Settings: none".
        ElementDeclaration e{"null", kLast, "raw audio, frequency spectra", "nothing", "discards what it gets (last only)",
                      {}, {{kLast, "discards what it gets (audio or spectra)"}}, MakeNullElement};
        table.push_back(e);
    }
    {
        ElementDeclaration e{"spectrum", kBetween, "raw audio", "frequency spectra", "the host's spectrum analyser", {}, {},
                      MakeSpectrumElement,
                      "turns audio into spectra: put a source before it and a monitor or a sink after it"};
        // size=, fft=, hop= and gain= have no default value because theirs depends on the rate,
        // the layout, the scale or the elements that follow. They stay out of the checked values
        // when not typed, and the getters return whatever fallback the caller worked out. The
        // bounds on channel= make a choice that takes a number as well.
        e.settings = {
            {"size", kBetween, K::kInteger, "N",
             "N, the floats of each spectrum (default: one band per row or bar of what follows, else 202)", nullptr,
             "samples", 1, 1 << 24},
            {"fft", kBetween, K::kInteger, "N", "samples per transform (default the rate's hop for log, size linear)",
             nullptr, "samples", 1, 1 << 24},
            {"hop", kBetween, K::kInteger, "N",
             "samples from one frame's start to the next (default: 10 to 20 a second, 4096 at 44.1 kHz)", nullptr,
             "samples", 1, 1 << 24},
            {"window", kBetween, K::kChoice, nullptr, "the window", "hann"},
            {"channel", kBetween, K::kChoice, "N", "mix: the channels' mean; N: that channel (from 1)", "mix",
             nullptr, 1, 1024},
            {"scale", kBetween, K::kChoice, nullptr, "db maps floor..ceiling onto 0..1; linear keeps magnitudes",
             "db"},
            {"floor", kBetween, K::kNumber, "DB", "db scale: what maps to 0", "-90", "dB"},
            {"ceiling", kBetween, K::kNumber, "DB", "db scale: what maps to 1", "-20", "dB"},
            {"gain", kBetween, K::kNumber, "G", "times every element last (default 0.1 db, 1 linear)", nullptr,
             nullptr, 0.0},
            {"layout", kBetween, K::kChoice, nullptr, "log: bands evenly in log frequency; linear: element i is bin i",
             "log"},
            {"low", kBetween, K::kNumber, "HZ", "log layout: the lowest band's frequency", "40", "Hz"},
            {"high", kBetween, K::kNumber, "HZ", "log layout: the highest band's frequency", "16000", "Hz"},
        };
        e.settings[3].choices = {{"hann"}, {"hamming"}, {"blackman"}, {"rect", {"rectangular", "none"}}};
        // The one word beside the numbers 1 to 1024. ParseValue tries the word first: channel=mix
        // is stored as a choice, channel=2 as the number 2, and channel=0 is refused. Number and
        // Integer give their fallback for mix, Chosen gives its own for 2.
        e.settings[4].choices = {{"mix"}};
        e.settings[5].choices = {{"db", {"dB"}}, {"linear"}};
        e.settings[9].choices = {{"log"}, {"linear"}};
        e.roles = {{kBetween,
                    "the analyser. Raw audio in, frequency spectra out (the monitors' type: one spectrum of size=N "
                    "floats a buffer; the monitors show elements 1 to N/2-1). Without size=, N gives one band "
                    "per row of a ZSonogram that follows (its window's stored height, 100 at first), else one "
                    "per bar of a ZSpectrogram, else one per row of a picture's height=, else 202. A frame of "
                    "fft samples starts every hop samples (by default the largest power of two up to a tenth "
                    "of a second: 4096 at 44.1 kHz, 512 at 8 kHz; the log layout's fft is the same) (a frame running past the end is filled with silence) and is windowed, "
                    "transformed (FFTW) and made magnitudes: a full-scale sine gives 1.0 in its bin. layout=log "
                    "puts N/2-1 bands spaced evenly in log frequency from low to high Hz into elements 1 to "
                    "N/2-1 (the loudest bin of each band); layout=linear makes element i bin i (fft is then "
                    "size). scale=db maps floor..ceiling dB onto 0..1, scale=linear keeps the magnitude; then "
                    "everything is times gain (default 0.1 for db, which fills the sonogram's palette at its "
                    "default brightness, and 1 for linear). A spectrum's start time is the performance time "
                    "of its frame's first sample"}};
        table.push_back(e);
    }
    {
        ElementDeclaration e{"frames", kFirst | kLast, "frequency spectra", "frequency spectra",
                      "files of float frames (first or last)", {}, {}, MakeFramesElement};
        e.settings = {
            {"location", kFirst | kLast, K::kText, "PATH", "the file"},
            {"elements", kFirst, K::kInteger, "N", "the floats of each frame", nullptr, nullptr, 1, 1 << 20},
            {"rate", kFirst, K::kNumber, "R", "frames a second", nullptr, "frames a second", 0.0, 1e6},
        };
        // All three are marked, yet a writing 'frames' needs location= alone: CheckElement asks
        // for the required settings of the element's own place, and elements= and rate= belong to
        // the first.
        for (SettingDeclaration& s : e.settings)
            s.required = true;
        e.reportsLocation = kLast;
        e.settings[2].minimumExcluded = true;
        e.roles = {
            {kFirst,
             "a file of packed 32-bit float frames (host byte order, no header), N floats a frame, R frames "
             "a second: each frame one spectrum buffer"},
            {kLast, "writes every spectrum (or float audio frame) that arrives, packed"},
        };
        table.push_back(e);
    }
    {
        ElementDeclaration e{"picture", kLast, "frequency spectra", "nothing",
                      "a PNG spectrogram of the whole input, with axes (last only)", {}, {}, MakePictureElement,
                      "paints spectra: put 'spectrum' (and any monitors) before it, as the last element"};
        // width= and height= have no default value, as the natural size comes from the spectra;
        // when they are not typed, Integer returns its caller's fallback.
        e.settings = {
            {"location", kLast, K::kText, "PATH", "the PNG file"},
            {"width", kLast, K::kInteger, "N", "columns of the spectra's area (default one per spectrum)", nullptr,
             "pixels", 1, 8192},
            {"height", kLast, K::kInteger, "N", "rows of the spectra's area (default one per band)", nullptr,
             "pixels", 1, 8192},
            {"colormap", kLast, K::kChoice, nullptr, "the colours: the sonogram's own or a perceptual map",
             "sonogram"},
            {"brightness", kLast, K::kNumber, "B", "times the magnitudes, as the sonogram's Brightness", "10",
             nullptr, 0.0, 1000.0},
            {"title", kLast, K::kText, "TEXT", "a line above the picture", nullptr},
            {"axes", kLast, K::kBoolean, nullptr, "time and frequency axes and the legend", "true"},
        };
        e.settings[0].required = true;
        // monitor and gray are accepted and read as sonogram and grey. Usage lines and error
        // messages show the main names without these aliases.
        e.settings[3].choices = {{"sonogram", {"monitor"}}, {"viridis"}, {"magma"}, {"inferno"}, {"plasma"},
                                 {"grey", {"gray"}}};
        e.settings[4].minimumExcluded = true;
        e.roles = {{kLast,
                    "paints every spectrum that arrives into one PNG of the whole input: one column per "
                    "spectrum (or scaled to width=; each band the loudest of the spectra a column covers), one row per band "
                    "(or scaled to height=), the lowest band at the bottom, each value coloured as the "
                    "sonogram colours it (value times palette size times brightness). With axes: seconds "
                    "from the input's start along the bottom, Hz along the analyser's bands (log or "
                    "linear) on the left, a legend from the analyser's floor to its ceiling (dB) on the "
                    "right, and the title on top. The file is written when the run has ended well, under "
                    "a temporary name renamed into place"}};
        e.reportsLocation = kLast;
        table.push_back(e);
    }
    // The converters between nodes: the file ends' rate and channel
    // settings as elements of their own, where a node needs another rate
    // or other channels than the source gives.
    {
        // The same names and aliases as quality= of 'file' has. The two lists are written out
        // separately, so a quality added to one has to be added to the other.
        const std::vector<Choice> qualities = {{"quick"}, {"low"}, {"medium"}, {"high", {"hq"}}, {"very-high", {"vhq"}}};
        // Shared by both converters. Without it MisplacedText would say no more than "can only
        // stand between", with no hint of what to put around the element.
        const char* const misplaced = "converts audio between nodes: put a source (file, testsrc) before it and a "
                                      "sink (file, null) or a node after it";
        ElementDeclaration resample{"resample", kBetween, "raw audio", "raw audio",
                                    "sample-rate conversion between nodes (libsoxr)", {}, {}, MakeConvertElement,
                                    misplaced};
        resample.settings = {
            {"rate", kBetween, K::kInteger, "HZ", "the rate it gives", nullptr, "Hz", 1, 768000},
            {"quality", kBetween, K::kChoice, nullptr, "the resampler's quality", "high"},
        };
        resample.settings[0].required = true;
        resample.settings[1].choices = qualities;
        resample.roles = {{kBetween,
                           "resamples raw audio to rate= Hz with libsoxr (quality=), as the file source's and sink's "
                           "rate= do: the same frames as the file sink would store, in the sample format that came "
                           "in; the length is the input's at the new rate, exact to the frame, and a node after it "
                           "gets the new rate"}};
        table.push_back(resample);
        ElementDeclaration remix{"remix", kBetween, "raw audio", "raw audio",
                                 "channel mixing and mapping between nodes", {}, {}, MakeConvertElement, misplaced};
        // Neither setting is marked required, because either one alone is enough to describe a
        // remix. CheckElement therefore accepts the element with one, both or none of them. The
        // map's text is not looked into here, as the table cannot know how many channels the input
        // has.
        remix.settings = {
            {"channels", kBetween, K::kInteger, "N", "the channels it gives, mixed down or up", nullptr, nullptr, 1, 64},
            {"map", kBetween, K::kText, "C,C,...", "which channel (from 1; 0: silence) each channel takes"},
        };
        remix.roles = {{kBetween,
                        "mixes mono, stereo and 5.1 down and up to channels= with the usual matrices (a mix-down "
                        "never clips), or gives the channels map= names in its order (map=2,1 swaps a pair, map=1,1 "
                        "doubles the first, 0 is silence), as the file ends' channels= and map= do"}};
        table.push_back(remix);
    }
    // The plugin standards: one element each, the plugin named by
    // plugin=, its controls the node's own settings.
    const char* const kPluginAbout =
        ". Raw audio in, the same format out. A plugin with as many audio outputs as inputs runs on input of a "
        "multiple of its inputs, one instance per group of channels (a mono plugin on stereo: one per channel). Its "
        "input controls are settings CONTROL=VALUE by symbol, checked against the plugin's ranges before the run, "
        "and parameters of the node while it runs (ctl set, typed commands, CONTROL@TIME=VALUE); its latency port "
        "is published as the node's latency. Plugins that need a worker, a user interface, saved state, or MIDI or "
        "event ports are refused with the reason. 'zmedia info URI-or-LABEL' lists a plugin's ports";
    // The roles below keep bare pointers into these strings, so the strings must live as long as
    // the table does, hence static. They are filled before the pointers are taken and must not
    // change afterwards: another call of MakeTable would assign them again and could leave an
    // earlier table pointing at freed text. HostElements calls it once.
    static std::string abouts[2];
    abouts[0] = std::string("an LV2 plugin, found by lilv in LV2_PATH or the standard folders (~/.lv2, "
                            "/usr/local/lib/lv2, /usr/lib/lv2)") + kPluginAbout;
    abouts[1] = std::string("a LADSPA plugin, found in LADSPA_PATH or else ~/.ladspa, /usr/local/lib/ladspa and "
                            "/usr/lib/ladspa") + kPluginAbout;
    // The rows have to stand in the order of abouts, LV2 then LADSPA, since the loop finds a
    // plugin's text by the index of its row.
    const struct {
        const char* name;
        const char* what;
        const char* metavar;
        const char* pluginText;
        MakeElementFunction make;
    } plugins[] = {
        {kLv2ElementName, "an LV2 plugin (lilv)", "URI", "the plugin's URI (see 'zmedia list')", MakeLv2Element},
        {kLadspaElementName, "a LADSPA plugin", "LABEL", "the plugin's label or unique ID (see 'zmedia list')",
         MakeLadspaElement},
    };
    for (const auto& plugin : plugins) {
        ElementDeclaration e{plugin.name, kBetween, "raw audio", "raw audio", plugin.what, {}, {}, plugin.make,
                      "is a plugin: put a source (file, testsrc) before it and a sink (file, null) after it"};
        e.settings = {
            {"plugin", kBetween, K::kText, plugin.metavar, plugin.pluginText},
            {"hang", kBetween, K::kNumber, "S",
             "how long one run call of the plugin may take before the run ends as hung", "10", "s", 0.0, 3600.0},
        };
        e.settings[0].required = true;
        // hang=0 is refused, while 0.5 and 3600 pass; the range is printed as "above 0 up to
        // 3600".
        e.settings[1].minimumExcluded = true;
        // plugin is a reference into the array, so its address less the array's start is the row's
        // index: 0 for lv2, 1 for ladspa. Were the loop to copy the rows, that difference would
        // mean nothing.
        e.roles = {{kBetween, abouts[&plugin - plugins].c_str()}};
        // Being set, this also makes CheckElement pass over keys it does not know, since the
        // controls differ from plugin to plugin. A misspelt plugin= is thus not reported as
        // unknown but shows up as the needed setting that is missing.
        e.nodeSettings = "CONTROL=VALUE";
        e.nodeSettingsText = "an input control of the plugin by symbol (see 'zmedia info PLUGIN'), in its range";
        table.push_back(e);
    }
    return table;
}

std::string Quoted(const std::string& text)
{
    return "'" + text + "'";
}

// Begins with a blank so that it can follow a quoted name directly, as in "'resample' (element
// 2)".
std::string Where(const Element& element)
{
    return " (element " + std::to_string(element.position) + ")";
}

// Ten significant digits are enough to print the table's largest bound, 4294967295, in full; plain
// %g would turn it into 4.29497e+09. Trailing zeros are dropped, so 768000.0 reads as 768000. A
// sign, ten digits, a point and an exponent fit well within 32 characters.
std::string Number(double value)
{
    char text[32];
    snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// "a, b, c or d".
std::string OrList(const std::vector<std::string>& words)
{
    // The test for the first word comes before the one for the last, so a single word stands alone
    // without an "or". Two words give "a or b", and an empty list gives an empty text.
    std::string text;
    for (size_t i = 0; i < words.size(); i++)
        text += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
    return text;
}

// Spells out the two units whose short form reads badly in a sentence; others, such as "Hz" or
// "samples", pass as they are. Null gives an empty text, which Expects takes as a sign to leave
// the "of" out.
std::string UnitWords(const char* unit)
{
    if (unit == nullptr)
        return "";
    if (strcmp(unit, "s") == 0)
        return "seconds";
    if (strcmp(unit, "ms") == 0)
        return "milliseconds";
    return unit;
}

// The comparison is exact: a bound is open when it holds the constant itself. Zero is an ordinary
// bound.
bool Bounded(double value)
{
    return value != SettingDeclaration::kUnbounded;
}

// The result begins with a blank, or is empty when both ends are open, so callers append it
// without a test. A bound of 1 to 768000 gives " from 1 to 768000", an excluded 0 with no maximum
// " above 0", and an excluded 0 with a maximum of 1000 " above 0 up to 1000". It must be kept in
// step with InRange, which applies the same fields.
std::string RangeText(const SettingDeclaration& s)
{
    const bool low = Bounded(s.minimum), high = Bounded(s.maximum);
    if (low && high && !s.minimumExcluded)
        return " from " + Number(s.minimum) + " to " + Number(s.maximum);
    std::string text;
    if (low)
        text += s.minimumExcluded ? " above " + Number(s.minimum) : " from " + Number(s.minimum);
    if (high)
        text += " up to " + Number(s.maximum);
    return text;
}

// The maximum itself is legal; the minimum is legal unless it is marked excluded. With 0 excluded
// and a maximum of 3600, 0 fails, 0.1 and 3600 pass, and 3601 fails.
bool InRange(const SettingDeclaration& s, double value)
{
    if (Bounded(s.minimum) && (value < s.minimum || (s.minimumExcluded && value == s.minimum)))
        return false;
    return !Bounded(s.maximum) || value <= s.maximum;
}

// Case does not matter, and the first match in table order wins, an entry's name being tried
// before its aliases. The pointer returned is into the declaration's own list, so it stays good as
// long as the declaration does.
const Choice* FindChoice(const SettingDeclaration& s, const std::string& text)
{
    for (const Choice& choice : s.choices) {
        if (strcasecmp(text.c_str(), choice.name) == 0)
            return &choice;
        for (const char* alias : choice.aliases) {
            if (strcasecmp(text.c_str(), alias) == 0)
                return &choice;
        }
    }
    return nullptr;
}

// The words come in pipeline order, whatever way the mask was put together: kFirst | kLast gives
// "first or last". A mask without any of the three bits gives an empty text.
std::string PlaceText(unsigned places)
{
    std::vector<std::string> words;
    if (places & kFirst)
        words.push_back("first");
    if (places & kBetween)
        words.push_back("between");
    if (places & kLast)
        words.push_back("last");
    return OrList(words);
}

// Where an element may not stand, in the words users know.
std::string MisplacedText(const ElementDeclaration& declaration)
{
    // A declaration's own sentence goes before the general ones, as it can say what to put where.
    // The default case covers the masks with kBetween in them.
    if (declaration.misplaced != nullptr)
        return declaration.misplaced;
    switch (declaration.places) {
    case kFirst:
        return "can only start a pipeline";
    case kLast:
        return "can only end a pipeline";
    case kFirst | kLast:
        return "can only start or end a pipeline";
    default:
        return "can only stand " + PlaceText(declaration.places);
    }
}

// The value part of a usage line: "=sine|sweep", "=440", "=PATH".
std::string UsageValue(const SettingDeclaration& s)
{
    // Aliases are left out to keep the line short. A choice that also takes a number shows its
    // metavar as one more alternative: channel= of 'spectrum' becomes "mix|N".
    if (s.kind == K::kChoice) {
        std::string text;
        for (const Choice& choice : s.choices)
            text += (text.empty() ? "" : "|") + std::string(choice.name);
        if (s.metavar != nullptr)
            text += std::string("|") + s.metavar;
        return text;
    }
    if (s.kind == K::kBoolean)
        return "true|false";
    // For text the metavar goes before the default, so start= shows TIME and not 0. Numbers go the
    // other way round: freq= shows 440, and rate= of 'resample', which has no default, shows HZ.
    if (s.kind == K::kText && s.metavar != nullptr)
        return s.metavar;
    if (s.defaultValue != nullptr)
        return s.defaultValue;
    return s.metavar != nullptr ? s.metavar : "VALUE";
}

// Needed settings stand bare and the others in brackets, in table order: 'resample' gives
// "resample rate=HZ [quality=quick|low|medium|high|very-high]". Callers pass a single place; with
// two bits set, an element such as 'file' would show both entries of the same key.
std::string UsageLine(const ElementDeclaration& declaration, unsigned place)
{
    std::string line = declaration.name;
    for (const SettingDeclaration* s : SettingsAt(declaration, place)) {
        const std::string word = std::string(s->key) + "=" + UsageValue(*s);
        line += " " + (s->required ? word : "[" + word + "]");
    }
    if (declaration.nodeSettings != nullptr)
        line += std::string(" [") + declaration.nodeSettings + "]...";
    return line;
}

// Words of `text` filling lines of `width` after `indent` blanks.
void PrintWrapped(FILE* to, const std::string& text, size_t indent, size_t width, size_t firstIndent)
{
    // start is the indent of the line being filled, so a line longer than start has at least one
    // word on it. That one test decides whether a blank goes before the next word and whether
    // there is anything to print.
    std::string line(firstIndent, ' ');
    size_t start = firstIndent;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string word = text.substr(at, end - at);
        // The 1 counts the blank before the word: at width 80 a line of 74 characters still takes
        // a word of 5 (74 + 1 + 5 = 80), while one of 6 goes to the next line. A word too long for
        // any line is not split; it gets a line to itself, because a line without words is never
        // ended here.
        if (line.size() > start && line.size() + 1 + word.size() > width) {
            fprintf(to, "%s\n", line.c_str());
            line = std::string(indent, ' ');
            start = indent;
        }
        line += (line.size() > start ? " " : "") + word;
        at = end + 1;
    }
    // Prints the last line, which the loop leaves unfinished. An empty text prints nothing, not
    // even an empty line.
    if (line.size() > start)
        fprintf(to, "%s\n", line.c_str());
}

// What a setting takes, for 'info': kind, range, unit and default.
std::string Describe(const SettingDeclaration& s)
{
    // Expects says the kind with its range or choices ("text" for text).
    std::string text = Expects(s);
    // The default is shown as the table writes it. For rate= of 'resample' the whole reads "a
    // whole number of Hz from 1 to 768000, needed".
    if (s.defaultValue != nullptr)
        text += ", default " + std::string(s.defaultValue);
    if (s.required)
        text += ", needed";
    return text;
}

// A role's paragraph with what the system offers filled in.
std::string Expand(const char* text)
{
    // Replaces the first mark found and no more, so a text can use it once. A text without the
    // mark comes back as it was, and the containers are then not asked for.
    std::string out = text;
    const std::string mark = "@CONTAINERS@";
    if (std::string::size_type at = out.find(mark); at != std::string::npos)
        out.replace(at, mark.size(), KnownExtensions());
    return out;
}

// Escapes in one pass over the input, so the backslashes it adds are not escaped again: "a-b"
// becomes "a\-b", and a backslash becomes "\e". The check for a leading dot or quote looks at the
// start of the whole text, so a text must be a single line for it to hold.
std::string Roff(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '-')
            out += "\\-";
        else if (c == '\\')
            out += "\\e";
        else
            out += c;
    }
    // A line starting with a dot or a quote would be a request.
    if (!out.empty() && (out[0] == '.' || out[0] == '\''))
        out = "\\&" + out;
    return out;
}

}  // namespace

// The table is built at the first call, which C++ makes safe when several threads arrive at once,
// and is const from then on. Its elements never move, so pointers to declarations, settings and
// choice names, such as those kept in CheckedSettings values, stay good until the process ends.
const std::vector<ElementDeclaration>& HostElements()
{
    static const std::vector<ElementDeclaration> table = MakeTable();
    return table;
}

// The name has to match exactly, case included, unlike the words of a choice. Null means that the
// host has no such element.
const ElementDeclaration* FindHostElement(const std::string& name)
{
    for (const ElementDeclaration& declaration : HostElements()) {
        if (name == declaration.name)
            return &declaration;
    }
    return nullptr;
}

// An element that is both first and last counts as first; CheckElement corrects that for elements
// that can only end a pipeline.
unsigned PlaceOf(bool first, bool last)
{
    return first ? unsigned(kFirst) : last ? unsigned(kLast) : unsigned(kBetween);
}

// One shared bit is enough for a setting to be listed, and table order is kept, which is the order
// users see in usage lines and messages. The pointers lead into the declaration passed in, so it
// must outlive the result.
std::vector<const SettingDeclaration*> SettingsAt(const ElementDeclaration& declaration, unsigned place)
{
    std::vector<const SettingDeclaration*> settings;
    for (const SettingDeclaration& s : declaration.settings) {
        if (s.places & place)
            settings.push_back(&s);
    }
    return settings;
}

// Used both for the reason in a refused value and for the text of 'info', so the two agree.
// latency= gives "a number of milliseconds from 0 to 10000".
std::string Expects(const SettingDeclaration& s)
{
    if (s.expects != nullptr)
        return s.expects;
    const std::string unit = UnitWords(s.unit);
    switch (s.kind) {
    case K::kText:
        return "text";
    case K::kBoolean:
        return "true or false";
    case K::kChoice: {
        std::vector<std::string> names;
        for (const Choice& choice : s.choices)
            names.push_back(choice.name);
        // A minimum on a choice is the sign that a number is legal too; ParseValue goes by the
        // same test.
        if (Bounded(s.minimum)) {
            // A word or a number: "mix, or a channel number from 1 to 1024".
            return OrList(names) + ", or a whole number" + RangeText(s);
        }
        return OrList(names);
    }
    case K::kInteger:
        return "a whole number" + (unit.empty() ? "" : " of " + unit) + RangeText(s);
    case K::kNumber:
        return std::string(s.whole ? "a whole number" : "a number") + (unit.empty() ? "" : " of " + unit) +
               RangeText(s);
    }
    // Reached for a value outside the enumeration; the kinds above all return.
    return "";
}

// For resample with rate=0 this reads "bad value '0' for resample rate: a whole number of Hz from
// 1 to 768000".
std::string BadValue(const Element& element, const std::string& key, const std::string& value,
                     const std::string& why)
{
    return "bad value " + Quoted(value) + " for " + element.name + " " + key + ": " + why;
}

// Gives the text as typed, or the table's default; null when there is neither. For a choice this
// can be an alias in any case, so code that compares names should ask Chosen. The pointer leads
// into this object and is good while it lives unchanged.
const std::string* CheckedSettings::Text(const std::string& key) const
{
    const Value* value = mFind(key);
    return value != nullptr ? &value->text : nullptr;
}

// The fallback is for a setting that was neither typed nor has a default, and for one where a word
// was chosen instead of a number: channel=mix gives it, channel=2 gives 2.
double CheckedSettings::Number(const std::string& key, double otherwise) const
{
    const Value* value = mFind(key);
    return value != nullptr && value->choice == nullptr ? value->number : otherwise;
}

// Values are kept as double, which is exact for whole numbers up to 2^53, far above the table's
// largest bound. The cast drops a fraction, so asking this for a kNumber setting of 2.7 gives 2.
long long CheckedSettings::Integer(const std::string& key, long long otherwise) const
{
    const Value* value = mFind(key);
    return value != nullptr && value->choice == nullptr ? (long long)value->number : otherwise;
}

// For a setting with a default in the table, such as live=, the fallback counts only at a place
// that does not take the setting.
bool CheckedSettings::Flag(const std::string& key, bool otherwise) const
{
    const Value* value = mFind(key);
    return value != nullptr ? value->flag : otherwise;
}

// Returns the table's main name, not the user's spelling: after format=16 it is "s16". A choice
// answered with a number has no name and gives the fallback.
const char* CheckedSettings::Chosen(const std::string& key, const char* otherwise) const
{
    const Value* value = mFind(key);
    return value != nullptr && value->choice != nullptr ? value->choice : otherwise;
}

// The first match wins. Should a key be given twice, both values are checked but the first is the
// one read.
const CheckedSettings::Value* CheckedSettings::mFind(const std::string& key) const
{
    for (const Value& value : fValues) {
        if (key == value.declaration->key)
            return &value;
    }
    return nullptr;
}

// Fills the declaration and the text before it parses, so a false return leaves a partly filled
// value that must be dropped. It is used for typed values and for the table's defaults alike; the
// mark that tells them apart is set by CheckElement.
static bool ParseValue(const SettingDeclaration& s, const std::string& text, CheckedSettings::Value* value)
{
    value->declaration = &s;
    value->text = text;
    switch (s.kind) {
    case K::kText:
        return true;
    case K::kBoolean:
        return ParseBool(text, &value->flag);
    case K::kChoice:
        // Stores the pointer to the main name, which makes an alias or another case invisible to
        // whoever asks Chosen.
        if (const Choice* choice = FindChoice(s, text)) {
            value->choice = choice->name;
            return true;
        }
        // The words did not match; with a minimum declared, a whole number in range will do. The
        // choice then stays unset, which is how the getters tell the two forms apart.
        if (Bounded(s.minimum)) {
            long long integer = 0;
            if (!ParseInteger(text, &integer) || !InRange(s, double(integer)))
                return false;
            value->number = double(integer);
            return true;
        }
        return false;
    case K::kInteger: {
        long long integer = 0;
        if (!ParseInteger(text, &integer) || !InRange(s, double(integer)))
            return false;
        value->number = double(integer);
        return true;
    }
    case K::kNumber: {
        // A level in dB may say so: "-1dB", "-1 dB".
        double decibels = 0.0;
        std::string unit;
        // Only settings whose unit is dB take a written unit. Text that is not read as decibels
        // falls out of this block to the plain number below, which belongs to the same case.
        if (s.unit != nullptr && strcmp(s.unit, "dB") == 0 &&
            ReadDecibels(text, &decibels, &unit) == DecibelText::kDecibel) {
            value->number = decibels;
            // The test for a finite value is needed beside the range: floor= and ceiling= of
            // 'spectrum' have no bounds, so InRange alone would let an infinite level pass.
            return std::isfinite(decibels) && InRange(s, decibels);
        }
    }
        // Comparing with its own floor accepts 44100 and 44100.0 for a whole setting and refuses
        // 44100.5.
        return ParseDouble(text, &value->number) && InRange(s, value->number) &&
               (!s.whole || value->number == std::floor(value->number));
    }
    return false;
}

// Stops at the first fault and describes it in *error. *out is written at the very end, so after a
// false return it still holds what it held before. The declaration must outlive *out, whose values
// point to its settings.
bool CheckElement(const ElementDeclaration& declaration, const Element& element, bool first, bool last, CheckedSettings* out,
                  std::string* error)
{
    // A lone element is both ends: it is checked as what it can be.
    unsigned place = PlaceOf(first, last);
    // PlaceOf calls a lone element first. 'null' can only be last, so it is checked as that;
    // 'file' can be either and stays first, with the reading end's settings. 'resample' fits
    // neither end and is refused just below.
    if (first && last && (declaration.places & kFirst) == 0 && (declaration.places & kLast) != 0)
        place = kLast;
    if ((declaration.places & place) == 0) {
        *error = Quoted(declaration.name) + Where(element) + " " + MisplacedText(declaration);
        return false;
    }
    // From here on only the settings of this place exist: limit= on a reading 'file' is unknown
    // although the writing end takes it, and the list in the message names what this end takes.
    const std::vector<const SettingDeclaration*> known = SettingsAt(declaration, place);
    CheckedSettings checked;
    for (const Setting& setting : element.settings) {
        const SettingDeclaration* s = nullptr;
        for (const SettingDeclaration* candidate : known) {
            if (setting.key == candidate->key)
                s = candidate;
        }
        // The key is left for the node: it is neither checked nor stored, so it cannot be read
        // from *out and has to be taken from element.settings.
        if (s == nullptr && declaration.nodeSettings != nullptr)
            continue;
        if (s == nullptr) {
            std::vector<std::string> keys;
            std::string list;
            for (const SettingDeclaration* candidate : known) {
                keys.push_back(candidate->key);
                list += (list.empty() ? "" : ", ") + std::string(candidate->key);
            }
            *error = "unknown setting " + Quoted(setting.key) + " of " + Quoted(declaration.name) + Where(element) +
                     DidYouMean(setting.key, keys) + " (it takes " + (list.empty() ? std::string("none") : list) +
                     ")";
            return false;
        }
        CheckedSettings::Value value;
        if (!ParseValue(*s, setting.value, &value)) {
            *error = BadValue(element, setting.key, setting.value, Expects(*s));
            return false;
        }
        // Marks what the user typed. The defaults added below do not get this mark, so the two can
        // still be told apart.
        value.given = true;
        checked.fValues.push_back(value);
    }
    // What is not given reads as the table's default.
    for (const SettingDeclaration* s : known) {
        CheckedSettings::Value value;
        // Runs after the typed values are in, so that mFind can tell which settings still lack
        // one. A default goes through the same parser and is left out without a word when it does
        // not parse, so each default in the table must be legal for its own entry.
        if (s->defaultValue != nullptr && checked.mFind(s->key) == nullptr && ParseValue(*s, s->defaultValue, &value))
            checked.fValues.push_back(value);
    }
    // Collects every needed setting, not just the absent ones, so the message shows the full form:
    // a reading 'frames' with location= alone is told it needs "location=PATH elements=N rate=R".
    std::string missing;
    bool anyMissing = false;
    for (const SettingDeclaration* s : known) {
        if (!s->required)
            continue;
        missing += (missing.empty() ? "" : " ") + std::string(s->key) + "=" + s->metavar;
        const std::string* text = element.Find(s->key);
        // An empty value counts as missing. ParseValue accepts any text for a kText setting, so
        // "location=" gets this far and is caught here.
        anyMissing = anyMissing || text == nullptr || text->empty();
    }
    if (anyMissing) {
        *error = Quoted(declaration.name) + Where(element) + " needs " + missing;
        return false;
    }
    *out = std::move(checked);
    return true;
}

void PrintElementUsage(FILE* to)
{
    for (const ElementDeclaration& declaration : HostElements()) {
        for (const RoleDeclaration& role : declaration.roles) {
            // A role may cover several places, while UsageLine wants one: the earliest in the
            // pipeline is taken. The indent of 3 plus the name is the 2 blanks in front, the name
            // and 1 blank after it, so 7 for 'file'.
            unsigned place = role.places;
            const std::string usage = UsageLine(declaration, place & kFirst ? kFirst : place & kBetween ? kBetween : kLast);
            // Continuation lines start under the first setting.
            PrintWrapped(to, usage, 3 + strlen(declaration.name), 80, 2);
            PrintWrapped(to, PlaceText(role.places) + ": " + Expand(role.about), 6, 80, 6);
        }
    }
}

// An unknown name returns false with nothing printed, which leaves the stream free for another
// answer.
bool PrintElementInfo(const std::string& name, FILE* to)
{
    const ElementDeclaration* declaration = FindHostElement(name);
    if (declaration == nullptr)
        return false;
    fprintf(to, "%s: the host's own element: %s\n", declaration->name, declaration->what);
    fprintf(to, "  stands %s; takes %s, gives %s\n", PlaceText(declaration->places).c_str(), declaration->takes, declaration->gives);
    for (const RoleDeclaration& role : declaration->roles)
        PrintWrapped(to, PlaceText(role.places) + ": " + Expand(role.about), 4, 80, 2);
    // Returns before the lines on the node's own settings at the end, so an element that has those
    // needs at least one declared setting to have them shown; the plugin elements have plugin= and
    // hang=.
    if (declaration->settings.empty()) {
        fprintf(to, "Settings: none\n");
        return true;
    }
    fprintf(to, "Settings:\n");
    for (const SettingDeclaration& s : declaration->settings) {
        // The place is named only where a setting does not hold for all of the element's places:
        // in 'file', map= shows none, while limit= shows "(last)".
        std::string where;
        if (s.places != declaration->places)
            where = " (" + PlaceText(s.places) + ")";
        fprintf(to, "  %s=%s%s  %s\n", s.key, UsageValue(s).c_str(), where.c_str(), Describe(s).c_str());
        fprintf(to, "      %s\n", s.text);
    }
    if (declaration->nodeSettings != nullptr)
        fprintf(to, "  %s\n      %s\n", declaration->nodeSettings, declaration->nodeSettingsText);
    return true;
}

// Each role becomes a tagged paragraph, its usage line in bold as the tag. The tag must be a
// single line right after .B, so UsageLine is printed unwrapped and the page's formatter does the
// filling.
void PrintManElements(FILE* to)
{
    for (const ElementDeclaration& declaration : HostElements()) {
        for (const RoleDeclaration& role : declaration.roles) {
            unsigned place = role.places;
            place = place & kFirst ? kFirst : place & kBetween ? kBetween : kLast;
            fprintf(to, ".TP\n.B %s\n", Roff(UsageLine(declaration, place)).c_str());
            // Expand comes before Roff, so that what it fills in is escaped as well. The text has
            // at least the colon and the blank in it, so its first character can be changed
            // without a test; "first: reads" becomes "First: reads".
            std::string about = PlaceText(role.places) + ": " + Expand(role.about) + ".";
            // toupper is defined for unsigned char values and EOF, so a plain char that may be
            // negative is converted first.
            about[0] = char(toupper((unsigned char)about[0]));
            fprintf(to, "%s\n", Roff(about).c_str());
        }
    }
}

// Prints shell code: a variable with the element names and a function that echoes the keys of the
// element given as its first argument, such as "rate= quality=" for 'resample'. Names and keys go
// into double quotes and case patterns as they are, so they must be free of blanks and of
// characters the shell treats specially.
void PrintCompletionTable(FILE* to)
{
    std::string names;
    for (const ElementDeclaration& declaration : HostElements())
        names += (names.empty() ? "" : " ") + std::string(declaration.name);
    fprintf(to, "_zmedia_host_elements=\"%s\"\n", names.c_str());
    fprintf(to, "_zmedia_settings()\n{\n    case $1 in\n");
    for (const ElementDeclaration& declaration : HostElements()) {
        std::string keys;
        std::vector<std::string> seen;
        for (const SettingDeclaration& s : declaration.settings) {
            // A key declared once for each end, such as format= of 'file', is offered once. The
            // completion does not know the element's place, so keys of all places are listed
            // together.
            if (std::find(seen.begin(), seen.end(), s.key) != seen.end())
                continue;
            seen.push_back(s.key);
            keys += (keys.empty() ? "" : " ") + std::string(s.key) + "=";
        }
        fprintf(to, "        %s) echo \"%s\" ;;\n", declaration.name, keys.c_str());
    }
    fprintf(to, "    esac\n}\n");
}

}  // namespace zmedia::host
