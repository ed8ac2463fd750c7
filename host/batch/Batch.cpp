/*
 * Runs one inner pipeline over many input files, with several worker threads, and keeps a journal
 * from which a later run can resume and a summary can be printed. PlanBatch turns operands and
 * manifests into a sorted list of items with input, output and any problem; RunBatch takes its
 * shard of that list, and its workers build a pipeline text for each item they run. The journals
 * and shard files in the state folder are the link between processes: RunBatch writes them, and
 * RunBatch with resume and PrintBatchSummary read them. Journal lines and the counts have separate
 * locks.
 */
#include "batch/Batch.h"

#include "core/HelperThread.h"

#include "addons/AddOnDirectory.h"
#include "core/OutputFile.h"
#include "core/Pipeline.h"
#include "core/Printable.h"
#include "core/StopRequest.h"
#include "elements/AudioFileFormats.h"
#include "elements/ElementTable.h"
#include "elements/HostElements.h"
#include "graph/RunPipeline.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <glob.h>
#include <map>
#include <mutex>
#include <sched.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace zmedia::host {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// --- Paths ----------------------------------------------------------------

bool ValidUtf8(const std::string& text)
{
    // Walks the text one code point at a time. The lead byte tells how many continuation bytes
    // follow and gives the top bits of the point; each continuation byte adds six more. A stray
    // continuation byte or a lead byte of 0xf8 and up is refused.
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const unsigned char c = text[i];
        size_t extra;
        uint32_t point;
        if (c < 0x80) {
            i++;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            extra = 1;
            point = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2;
            point = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3;
            point = c & 0x07;
        } else {
            return false;
        }
        for (size_t k = 1; k <= extra; k++) {
            // The bounds test comes first, so a sequence cut off by the end of the text is refused
            // without reading past it.
            if (i + k >= n || (static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80)
                return false;
            point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        }
        // The smallest point that needs each length, indexed by the number of extra bytes. The
        // bytes c0 80 decode to 0, which is below 0x80, so this overlong form is refused.
        // Surrogates and points above 0x10ffff are refused too.
        const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (point < least[extra] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
            return false;
        i += extra + 1;
    }
    return true;
}

std::string Hex(const std::string& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

bool FromHex(const std::string& hex, std::string* bytes)
{
    // Takes the lower-case digits that Hex writes; an upper-case digit makes it fail. After a
    // failure `bytes` may hold the part decoded so far, so the caller must not use it.
    if (hex.size() % 2 != 0)
        return false;
    bytes->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const auto digit = [](char c) {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        };
        const int high = digit(hex[i]), low = digit(hex[i + 1]);
        if (high < 0 || low < 0)
            return false;
        *bytes += char(high * 16 + low);
    }
    return true;
}

// Text for a JSON string: UTF-8 as it is, anything else with each byte that
// does not decode replaced.
std::string JsonText(const std::string& text)
{
    if (ValidUtf8(text))
        return text;
    // Once the text as a whole is not valid, every byte from 0x80 up becomes U+FFFD, also those of
    // sequences that were valid by themselves. The result is for reading; PutPath keeps the exact
    // bytes separately.
    std::string out;
    for (unsigned char c : text)
        out += c < 0x80 ? std::string(1, char(c)) : std::string("\xef\xbf\xbd");
    return out;
}

// The path's own bytes, also where JSON cannot hold them as text.
void PutPath(Json* record, const char* key, const std::string& path)
{
    (*record)[key] = JsonText(path);
    // For the key "input" the second field is "input_hex". GetPath looks for it first, so a path
    // that is not UTF-8 comes back byte for byte and still matches its item when a batch is
    // resumed.
    if (!ValidUtf8(path))
        (*record)[std::string(key) + "_hex"] = Hex(path);
}

std::string GetPath(const Json& record, const char* key)
{
    std::string bytes;
    // A hex field that is absent or malformed falls back to the text field. A null or missing text
    // field gives an empty string, which is how an item without an output reads back.
    const auto hex = record.find(std::string(key) + "_hex");
    if (hex != record.end() && hex->is_string() && FromHex(hex->get<std::string>(), &bytes))
        return bytes;
    const auto text = record.find(key);
    return text != record.end() && text->is_string() ? text->get<std::string>() : std::string();
}

// "a//b/./c" as "a/b/c"; a leading "/" stays.
std::string Tidy(const std::string& path)
{
    std::string out;
    std::string::size_type at = 0;
    if (!path.empty() && path[0] == '/')
        out = "/";
    while (at <= path.size()) {
        std::string::size_type slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        const std::string part = path.substr(at, slash - at);
        // ".." is kept as it stands: removing it together with the part before it could name
        // another folder when that part is a link. Empty parts go, so a trailing slash is dropped
        // and "in/" becomes "in".
        if (!part.empty() && part != ".") {
            if (!out.empty() && out.back() != '/')
                out += '/';
            out += part;
        }
        at = slash + 1;
    }
    return out;
}

bool HasDotDot(const std::string& path)
{
    std::string::size_type at = 0;
    while (at <= path.size()) {
        std::string::size_type slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        // The whole part must be "..", so names such as "a..b" or "..." pass.
        if (path.compare(at, slash - at, "..") == 0 && slash - at == 2)
            return true;
        at = slash + 1;
    }
    return false;
}

std::string BaseName(const std::string& path)
{
    // Tidying first removes a trailing slash, which would otherwise leave an empty name.
    const std::string tidy = Tidy(path);
    const std::string::size_type slash = tidy.rfind('/');
    return slash == std::string::npos ? tidy : tidy.substr(slash + 1);
}

// The real path (links followed), or empty when there is none.
std::string RealPath(const std::string& path)
{
    // With a null buffer realpath allocates the result, which must be freed here.
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr)
        return std::string();
    std::string out = real;
    free(real);
    return out;
}

bool Below(const std::string& path, const std::string& folder)
{
    // The folder counts as below itself, and an empty folder holds nothing. The comparison is on
    // text alone, so both arguments should be real paths, with links already followed.
    if (folder.empty() || path.size() <= folder.size())
        return path == folder && !folder.empty();
    if (folder == "/")
        return true;
    // The slash after the prefix matters: "/out2/a" starts with "/out" but is not below it.
    return path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

bool MakeDirectories(const std::string& path, std::string* error)
{
    // Makes each parent in turn: "a/b" makes "a", then "a/b". Starting at 1 keeps the leading
    // slash of an absolute path from giving an empty first part.
    for (std::string::size_type at = 1; at <= path.size(); at++) {
        if (at == path.size() || path[at] == '/') {
            const std::string part = path.substr(0, at);
            // An existing name is accepted, so workers that make the same parent folder at the
            // same time do not fail each other.
            if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
                *error = "cannot make the folder '" + part + "': " + strerror(errno);
                return false;
            }
        }
    }
    return true;
}

std::string Quoted(const std::string& value)
{
    // The pipeline's quotes have no escapes: a single quote is closed,
    // given in double quotes, and opened again.
    std::string out = "'";
    // "it's" becomes 'it'"'"'s', which the pipeline's parser joins back into one value.
    for (char c : value) {
        if (c == '\'')
            out += "'\"'\"'";
        else
            out += c;
    }
    return out + "'";
}

// --- Inputs ---------------------------------------------------------------

struct Found {
    std::string path;
    // The part of the path that OutputName builds the output's name from: below the input folder
    // for a walked file, what KeptPart leaves for a named one.
    std::string relative;
    // Empty when the file can be run. Otherwise the item stays in the plan and is reported as
    // failed with this text, while the other items go on.
    std::string problem;
    bool walked = false;  // found below a folder, which passes over the output folder itself
};

void Walk(const std::string& folder, const std::string& relative, const std::string& skip, std::vector<Found>* found)
{
    // A folder that cannot be read is added as an item with a problem, so it shows up as a failure
    // instead of silently missing its files.
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        found->push_back({folder, relative, std::string("cannot read the folder: ") + strerror(errno)});
        return;
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        // Leaves out hidden names, and with them "." and "..", which would make the walk endless,
        // as well as the batch's own ".zmedia-batch" folder.
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    }
    closedir(dir);
    // readdir gives names in no fixed order; sorting makes the walk repeatable.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = folder + (folder.back() == '/' ? "" : "/") + name;
        const std::string below = relative.empty() ? name : relative + "/" + name;
        struct stat info;
        // An entry that vanished since it was listed is passed over.
        if (lstat(path.c_str(), &info) != 0)
            continue;
        if (S_ISLNK(info.st_mode)) {
            // A link to a file is that file; a link to a folder is not
            // followed, so a loop of links ends nowhere.
            if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
                continue;
        }
        // lstat was used first so that a linked folder does not reach this branch. For a link to a
        // file, `info` now describes the file itself.
        if (S_ISDIR(info.st_mode)) {
            // `skip` is a real path, so the folder's own real path is compared. Without this test
            // the outputs of an earlier run would be taken as inputs when the output folder lies
            // inside an input folder.
            if (!skip.empty() && RealPath(path) == skip)
                continue;
            Walk(path, below, skip, found);
        } else if (S_ISREG(info.st_mode)) {
            found->push_back({path, below, "", true});
        }
    }
}

std::string KeptPart(const std::string& named)
{
    // "in/a.wav" keeps its folders, while "/x/a.wav" and "../a.wav" are cut to "a.wav": an
    // absolute path or a ".." would lead the output out of the output folder.
    const std::string tidy = Tidy(named);
    if (tidy.empty() || tidy[0] == '/' || HasDotDot(tidy))
        return BaseName(named);
    return tidy;
}

void AddNamed(const std::string& given, const std::string& skip, std::vector<Found>* found)
{
    // "in/./a.wav" and "in//a.wav" are "in/a.wav", as a folder's walk names it.
    // A file named "-" is that file, never the file element's standard input.
    std::string named = given.empty() ? given : Tidy(given);
    if (named == "-")
        named = "./-";
    struct stat info;
    // The name is tried as it stands before it is taken as a pattern, so an existing file called
    // "a[1].wav" is found without escapes.
    if (stat(named.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            // The output folder named as an input, or a folder below it.
            if (!skip.empty() && Below(RealPath(named), skip))
                return;
            Walk(named, "", skip, found);
        } else
            found->push_back({named, KeptPart(named), ""});
        return;
    }
    // Saved at once, because later calls may change errno before the message is built.
    const int why = errno;
    if (named.find_first_of("*?[") != std::string::npos) {
        glob_t matches = {};
        const int status = glob(named.c_str(), 0, nullptr, &matches);
        if (status == 0) {
            // The matches go through the same steps as names given directly, so a matched folder
            // is walked and a match in the output folder is treated alike.
            for (size_t i = 0; i < matches.gl_pathc; i++)
                AddNamed(matches.gl_pathv[i], skip, found);
            globfree(&matches);
            return;
        }
        globfree(&matches);
        found->push_back({named, KeptPart(named), "no file matches"});
        return;
    }
    found->push_back({named, KeptPart(named), std::string("cannot read it: ") + strerror(why)});
}

bool ReadManifest(const std::string& path, bool nulls, std::vector<std::string>* lines, std::string* error)
{
    // Standard input is duplicated so that the close below, shared by both cases, leaves the
    // original descriptor open.
    const int fd = path == "-" ? dup(STDIN_FILENO) : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot read the manifest '" + path + "': " + strerror(errno);
        return false;
    }
    std::string text;
    char block[65536];
    for (;;) {
        const ssize_t got = read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *error = "cannot read the manifest '" + path + "': " + strerror(errno);
            close(fd);
            return false;
        }
        if (got == 0)
            break;
        text.append(block, size_t(got));
    }
    close(fd);
    const char end = nulls ? '\0' : '\n';
    std::string::size_type at = 0;
    // Empty entries are dropped and a last entry without its terminator is kept. With newlines as
    // separators one trailing carriage return is removed too; with nulls each name is taken
    // exactly as it is.
    while (at < text.size()) {
        std::string::size_type stop = text.find(end, at);
        if (stop == std::string::npos)
            stop = text.size();
        std::string line = text.substr(at, stop - at);
        if (!nulls && !line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines->push_back(line);
        at = stop + 1;
    }
    return true;
}

// --- Outputs --------------------------------------------------------------

enum class SinkKind { kFile, kFrames, kPicture, kNull };

// The element that reads and writes audio files: each input's source, and
// the sink where the inner pipeline names none.
std::string FileElementName()
{
    // Looks the element up by its make function, so the pipeline text follows the name in the
    // element table.
    for (const ElementDeclaration& declaration : HostElements()) {
        if (declaration.make == MakeFileElement)
            return declaration.name;
    }
    return std::string();
}

// The inner pipeline cut in two by SplitInner. For "a ! b" with b a sink, `text` is "a " and
// `sinkText` is " b"; with b no sink, `text` is the whole and `sinkText` stays empty, which makes
// PipelineText add a file sink.
struct Inner {
    std::string text;  // what stands between source and sink, without the sink
    SinkKind sink = SinkKind::kFile;
    std::string sinkText;  // the inner's own sink element, location= to be added
};

// Checks the parts of the options that concern the pipeline as a whole and fills `inner`. A
// failure here refuses the batch before any file is touched, unlike a problem with one input,
// which fails just that item.
bool SplitInner(const BatchOptions& options, Inner* inner, std::string* error)
{
    if (!options.type.empty() && ContainerNamed(options.type).type == nullptr) {
        *error = "--type: no container '" + options.type + "' (" + KnownExtensions() + ")";
        return false;
    }
    inner->text = options.inner;
    std::vector<Element> elements;
    // A blank inner pipeline is allowed and not parsed: it means a plain copy from file source to
    // file sink, with --type and --format still applied.
    const bool blank = options.inner.find_first_not_of(" \t\n") == std::string::npos;
    if (blank) {
        inner->text.clear();
    } else if (!ParsePipeline({options.inner}, &elements, error)) {
        *error = "the inner pipeline: " + *error;
        return false;
    }
    if (!elements.empty()) {
        const Element& last = elements.back();
        const ElementDeclaration* declaration = FindHostElement(last.name);
        // A last element that the host does not declare, or that cannot stand last, is no sink. It
        // stays in `text`, and the default file sink follows it.
        if (declaration != nullptr && (declaration->places & kLast) != 0) {
            // A batch can name outputs for these sinks alone. They are matched by make function,
            // and the kind decides the extension and whether location= is added.
            const std::pair<MakeElementFunction, SinkKind> sinks[] = {{MakeFileElement, SinkKind::kFile},
                                                                      {MakeFramesElement, SinkKind::kFrames},
                                                                      {MakePictureElement, SinkKind::kPicture},
                                                                      {MakeNullElement, SinkKind::kNull}};
            bool known = false;
            for (const auto& [make, kind] : sinks) {
                if (declaration->make == make) {
                    inner->sink = kind;
                    known = true;
                }
            }
            if (!known) {
                *error = "the inner pipeline ends in '" + last.name + "', which writes no file a batch can name";
                return false;
            }
            // One fixed location would send every file's output to the same place.
            if (last.Find("location") != nullptr) {
                *error = "the inner pipeline's '" + last.name + "' has location=: batch names each output";
                return false;
            }
            // The last '!' outside quotes starts the sink element.
            std::string::size_type cut = std::string::npos;
            char quote = 0;
            // The elements are already parsed, but the original text is cut so that its quoting is
            // passed on unchanged. A '!' inside quotes is passed over: in "a x='!' ! b" the cut
            // falls on the second one. With no '!' the single element is the sink and nothing
            // stands before it.
            for (std::string::size_type i = 0; i < options.inner.size(); i++) {
                const char c = options.inner[i];
                if (quote != 0)
                    quote = c == quote ? 0 : quote;
                else if (c == '\'' || c == '"')
                    quote = c;
                else if (c == '!')
                    cut = i;
            }
            inner->sinkText = cut == std::string::npos ? options.inner : options.inner.substr(cut + 1);
            inner->text = cut == std::string::npos ? std::string() : options.inner.substr(0, cut);
            // These options are appended as type= and format= to a file sink; PipelineText would
            // have no place for them on another kind.
            if (inner->sink != SinkKind::kFile && (!options.type.empty() || !options.format.empty())) {
                *error = "--type and --format are the file sink's; the inner pipeline ends in '" + last.name + "'";
                return false;
            }
        }
        const ElementDeclaration* first = FindHostElement(elements.front().name);
        // Refuses an element that can stand first but not between others, as batch puts its own
        // source before it. An element that can also stand last is let through when it is alone,
        // because it is then the sink.
        if (first != nullptr && (first->places & kBetween) == 0 && (first->places & kFirst) != 0 &&
            (elements.size() > 1 || (first->places & kLast) == 0)) {
            *error = "the inner pipeline starts with '" + elements.front().name +
                     "', a source: batch gives each file's source itself";
            return false;
        }
    }
    return true;
}

// OutputName has its own table of the same four fields. A field added here must be added there
// too, or it would pass the check and be copied into the name unreplaced.
const char* const kFields[] = {"{dir}", "{stem}", "{name}", "{ext}"};

bool CheckTemplate(const std::string& text, std::string* error)
{
    // Each '{' must begin a known field, so a template cannot hold a literal '{'. A '}' by itself
    // is ordinary text. An empty template passes, and OutputName then uses its default.
    for (std::string::size_type at = text.find('{'); at != std::string::npos; at = text.find('{', at + 1)) {
        bool known = false;
        for (const char* field : kFields)
            known = known || text.compare(at, strlen(field), field) == 0;
        if (!known) {
            *error = "--name: unknown field at '" + text.substr(at) + "' (fields: {dir} {stem} {name} {ext})";
            return false;
        }
    }
    return true;
}

// Splits the relative path and fills the template. "a/b.tar.gz" gives dir "a/", stem "b.tar", name
// "b.tar.gz" and ext "gz". The dir keeps its slash and is empty for a file at the top, so
// "{dir}{stem}" needs no separator.
std::string OutputName(const std::string& relative, const Inner& inner, const BatchOptions& options)
{
    const std::string::size_type slash = relative.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : relative.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    const std::string::size_type dot = name.rfind('.');
    // A dot at the start makes a hidden name, not an extension: ".take" has the stem ".take" and
    // no extension.
    const bool hasExtension = dot != std::string::npos && dot > 0;
    const std::string stem = hasExtension ? name.substr(0, dot) : name;
    std::string ext;
    // Frames and pictures have one extension whatever the input was called. A file sink takes it
    // from --type when given, else from the input, and "wav" when the input has none.
    switch (inner.sink) {
        case SinkKind::kFrames: ext = "f32"; break;
        case SinkKind::kPicture: ext = "png"; break;
        default:
            if (!options.type.empty()) {
                const Container container = ContainerNamed(options.type);
                ext = container.type != nullptr ? container.type : options.type;
            } else {
                ext = hasExtension ? name.substr(dot + 1) : "wav";
            }
    }
    const std::string pattern = options.nameTemplate.empty() ? "{dir}{stem}.{ext}" : options.nameTemplate;
    std::string out;
    // Inserted values are not scanned again, because `at` moves through the pattern alone: a file
    // whose name contains "{ext}" keeps that text.
    for (std::string::size_type at = 0; at < pattern.size();) {
        bool replaced = false;
        const std::pair<const char*, const std::string*> values[] = {
            {"{dir}", &dir}, {"{stem}", &stem}, {"{name}", &name}, {"{ext}", &ext}};
        for (const auto& [field, value] : values) {
            if (pattern.compare(at, strlen(field), field) == 0) {
                out += *value;
                at += strlen(field);
                replaced = true;
                break;
            }
        }
        if (!replaced)
            out += pattern[at++];
    }
    return out;
}

// With a blank inner pipeline, input "a.wav" and output "out/a.wav", and F for the file element's
// name, the text is: F location='a.wav' ! F location='out/a.wav'. Paths go through Quoted, since a
// space, quote or '!' in a name would otherwise be read as pipeline syntax.
std::string PipelineText(const BatchItem& item, const Inner& inner, const BatchOptions& options)
{
    const std::string file = FileElementName();
    std::string text = file + " location=" + Quoted(item.input);
    if (!inner.text.empty())
        text += " ! " + inner.text;
    if (inner.sink == SinkKind::kFile && inner.sinkText.empty()) {
        text += " ! " + file + " location=" + Quoted(item.output);
        if (!options.type.empty())
            text += " type=" + Quoted(options.type);
        if (!options.format.empty())
            text += " format=" + Quoted(options.format);
    } else {
        text += " ! " + inner.sinkText;
        // A null sink writes nothing, and its items have an empty output.
        if (inner.sink != SinkKind::kNull)
            text += " location=" + Quoted(item.output);
        if (inner.sink == SinkKind::kFile) {
            if (!options.type.empty())
                text += " type=" + Quoted(options.type);
            if (!options.format.empty())
                text += " format=" + Quoted(options.format);
        }
    }
    return text;
}

int MachineCores()
{
    // The affinity mask counts the processors this process may use, which can be fewer than the
    // machine has. The fallback may report 0, hence the lower bound of 1.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// --- The journal ----------------------------------------------------------

class Journal {
public:
    ~Journal()
    {
        if (fFd >= 0)
            close(fFd);
    }

    bool Open(const std::string& path, std::string* error)
    {
        // Opened for appending, so that a resumed run adds its records after those of earlier runs
        // instead of replacing them.
        fFd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fFd < 0) {
            *error = "cannot open the journal '" + path + "': " + strerror(errno);
            return false;
        }
        // A batch killed while it wrote left half a line: the next record
        // starts on a line of its own.
        struct stat info;
        // The last byte is read through a second descriptor, because the journal's own is open for
        // writing alone. If it cannot be read, the file is taken as ending in a newline.
        if (fstat(fFd, &info) == 0 && info.st_size > 0) {
            const int reader = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            char last = '\n';
            if (reader >= 0) {
                if (pread(reader, &last, 1, info.st_size - 1) != 1)
                    last = '\n';
                close(reader);
            }
            if (last != '\n')
                mWrite("\n");
        }
        return true;
    }

    // Any thread. False when the record could not be written.
    bool Put(const Json& record)
    {
        // Bytes that are not UTF-8 are replaced instead of making dump throw. dump escapes
        // newlines inside strings, so a record stays on one line, as ReadJournal expects.
        const std::string line = record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
        std::lock_guard<std::mutex> hold(fLock);
        return mWrite(line);
    }

    // Read without the lock, so call it when no thread can be in Put any more; RunBatch does so
    // after joining its workers.
    const std::string& Problem() const { return fProblem; }

private:
    bool mWrite(const std::string& line)
    {
        // One write for the whole line: what a kill leaves is whole records
        // and at most one unfinished line.
        size_t done = 0;
        // write may take part of the line, so the rest is written from where it stopped. Put holds
        // the lock throughout, which keeps another worker's record from landing in between. Open
        // calls this without the lock, before the workers exist.
        while (done < line.size()) {
            const ssize_t wrote = write(fFd, line.data() + done, line.size() - done);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0) {
                // The first problem is kept, as later failures tend to follow from it.
                if (fProblem.empty())
                    fProblem = std::string("cannot write the journal: ") + strerror(errno);
                return false;
            }
            done += size_t(wrote);
        }
        return true;
    }

    int fFd = -1;
    std::mutex fLock;
    std::string fProblem;
};

// `report` is null for an item that did not run; its audio length, peak and DC are then null in
// the record. ReadJournal reads back the names used here, so a renamed key must change in both.
Json RecordOf(const BatchItem& item, const std::string& status, const std::string& reason, const RunReport* report,
              double seconds)
{
    Json record;
    PutPath(&record, "input", item.input);
    if (!item.output.empty())
        PutPath(&record, "output", item.output);
    else
        record["output"] = nullptr;
    record["status"] = status;
    record["reason"] = reason.empty() ? Json(nullptr) : Json(JsonText(reason));
    // JSON has no infinity or NaN, so such values are stored as null.
    const auto number = [](double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); };
    record["audio_seconds"] = report != nullptr ? number(report->mediaSeconds) : Json(nullptr);
    record["seconds"] = number(std::round(seconds * 1e6) / 1e6);
    Json peak = nullptr, dc = nullptr;
    if (report != nullptr && !report->summary.levels.empty()) {
        peak = Json::array();
        for (const ChannelLevel& level : report->summary.levels)
            peak.push_back(number(level.peak));
    }
    // The DC an automatic offset node measured: its "Offset" as the run
    // ended. Its broadcasts are spaced across every such node of the
    // process, so most runs of a batch have none to read it from.
    for (size_t n = 0; report != nullptr && n < report->nodes.size(); n++) {
        const ReportParameter* offset = nullptr;
        bool automatic = false;
        // All parameters of the node are read before the test below, so "Offset" and "Automatic"
        // may come in either order. When several nodes qualify, the last one's values are kept.
        for (const ReportParameter& parameter : report->nodes[n].parameters) {
            if (parameter.name == "Offset")
                offset = &parameter;
            else if (parameter.name == "Automatic")
                automatic = !parameter.values.empty() && parameter.values[0] != 0.0f;
        }
        if (offset == nullptr || !automatic)
            continue;
        dc = Json::array();
        for (float value : offset->values)
            dc.push_back(number(value));
    }
    record["peak"] = std::move(peak);
    record["dc"] = std::move(dc);
    return record;
}

std::vector<std::string> JournalsIn(const std::string& outDirectory)
{
    std::vector<std::string> paths;
    const std::string folder = BatchStateDirectory(outDirectory);
    // A state folder that cannot be opened gives an empty list, the normal case for a first run.
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            // Takes the journals of any shard count, so a batch can be resumed with another number
            // of shards. The "shard-" files in the same folder do not match.
            if (name.rfind("journal-", 0) == 0 && name.size() > 6 && name.compare(name.size() - 6, 6, ".jsonl") == 0)
                paths.push_back(folder + "/" + name);
        }
        closedir(dir);
    }
    // Readers let a later record replace an earlier one, so a fixed file order makes their result
    // repeatable.
    std::sort(paths.begin(), paths.end());
    return paths;
}

bool NewerThan(const std::string& output, const std::string& input)
{
    struct stat out, in;
    // When either file cannot be examined the answer is no, so RunBatch does not skip an item on a
    // guess.
    if (stat(output.c_str(), &out) != 0 || stat(input.c_str(), &in) != 0)
        return false;
    // Equal times count as newer, to the nanosecond: an output written within the file system's
    // time step of its input is still accepted.
    return out.st_mtim.tv_sec > in.st_mtim.tv_sec ||
           (out.st_mtim.tv_sec == in.st_mtim.tv_sec && out.st_mtim.tv_nsec >= in.st_mtim.tv_nsec);
}

std::string Duration(double seconds)
{
    char text[32];
    if (!std::isfinite(seconds) || seconds < 0)
        return "?";
    // Rounded to whole seconds before it is split, so 59.6 becomes 60 and prints "1:00", and 3661
    // prints "1:01:01".
    const long long s = (long long)(seconds + 0.5);
    if (s >= 3600)
        snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

}  // namespace

std::vector<std::string> BatchJournals(const std::string& outDirectory)
{
    return JournalsIn(outDirectory);
}

std::string BatchStateDirectory(const std::string& outDirectory)
{
    // Needs a non-empty folder, since its last character is read. The leading dot keeps Walk from
    // taking the folder's contents as inputs.
    return outDirectory + (outDirectory.back() == '/' ? "" : "/") + ".zmedia-batch";
}

std::string JournalPath(const std::string& outDirectory, int shardIndex, int shardCount)
{
    // Shard 0 of 4 writes "journal-0-of-4.jsonl". JournalsIn recognises files by this prefix and
    // ending, so the two must change together.
    return BatchStateDirectory(outDirectory) + "/journal-" + std::to_string(shardIndex) + "-of-" +
           std::to_string(shardCount) + ".jsonl";
}

// Plans the whole batch, not one shard. The processes of a sharded batch each compute this list
// themselves, so with the same inputs it must come out the same. False means the options or a
// manifest are wrong; trouble with a single input goes into that item's `problem`.
bool PlanBatch(const BatchOptions& options, std::vector<BatchItem>* items, std::string* error)
{
    Inner inner;
    if (!SplitInner(options, &inner, error))
        return false;
    if (!CheckTemplate(options.nameTemplate, error))
        return false;
    std::vector<std::string> named = options.operands;
    for (const std::string& manifest : options.manifests) {
        if (!ReadManifest(manifest, options.nullSeparated, &named, error))
            return false;
    }
    // The output folder is passed over wherever an input folder holds it.
    const std::string outReal = RealPath(options.outDirectory);
    std::vector<Found> found;
    for (const std::string& name : named)
        AddNamed(name, outReal, &found);
    // Sorting by path makes the order independent of how the operands were given, which ShardItems
    // relies on. It also decides which name survives when one file is reached by several.
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.path < b.path; });

    // A file is known by its device and inode, whatever name reached it:
    // 100 000 inputs cost a few bytes each here, not a path each.
    struct FileIdHash {
        size_t operator()(const std::pair<dev_t, ino_t>& id) const
        {
            // Multiplying the device number spreads it over the word before the inode is mixed in,
            // so equal inode numbers on different devices get different hashes.
            return std::hash<uint64_t>()(uint64_t(id.first) * 0x9e3779b97f4a7c15ULL ^ uint64_t(id.second));
        }
    };
    std::unordered_set<std::pair<dev_t, ino_t>, FileIdHash> seen;
    std::unordered_set<std::string> missing;  // named, but not there: known by the name
    items->clear();
    items->reserve(found.size());
    for (Found& f : found) {
        struct stat info;
        if (stat(f.path.c_str(), &info) == 0) {
            // stat follows links, so a file, a link to it and a hard link to it count as one. The
            // first in path order is kept.
            if (!seen.insert({info.st_dev, info.st_ino}).second)
                continue;  // named twice: runs once
            // A file named outright may still be an output, or the batch's
            // own state.
            if (!f.walked && !outReal.empty() && Below(RealPath(f.path), outReal))
                continue;
        } else if (!missing.insert(f.path).second) {
            continue;
        }
        BatchItem item;
        item.input = std::move(f.path);
        item.relative = std::move(f.relative);
        item.problem = std::move(f.problem);
        // Items of a null sink keep an empty output, which later switches off the checks for an
        // existing or shared output.
        if (inner.sink != SinkKind::kNull) {
            const std::string name = Tidy(OutputName(item.relative, inner, options));
            // A template such as "../{name}" would leave the output folder. The item gets a
            // problem and no output, so it is recorded as failed and nothing is written for it.
            if (name.empty() || name[0] == '/' || HasDotDot(name) || name.back() == '/') {
                if (item.problem.empty())
                    item.problem = "the output name '" + name + "' is not a path below --out";
            } else {
                item.output = Tidy(options.outDirectory + "/" + name);
            }
        }
        items->push_back(std::move(item));
    }
    // Gives the list's memory back before the next one is built; with very many inputs both would
    // count.
    found.clear();
    found.shrink_to_fit();
    // Two inputs with one output: the first in the plan's order keeps it.
    std::vector<uint32_t> byOutput;
    byOutput.reserve(items->size());
    for (uint32_t i = 0; i < items->size(); i++) {
        if (!(*items)[i].output.empty())
            byOutput.push_back(i);
    }
    // Sorting indexes brings equal outputs together without disturbing the plan. The stable sort
    // keeps plan order within a group, so its first member is the one that keeps the output.
    std::stable_sort(byOutput.begin(), byOutput.end(),
                     [&](uint32_t a, uint32_t b) { return (*items)[a].output < (*items)[b].output; });
    for (size_t k = 1; k < byOutput.size(); k++) {
        BatchItem& item = (*items)[byOutput[k]];
        // Steps back to the start of the group, so that the message names the input that keeps the
        // output. With --type wav, "a.flac" and "a.mp3" both give "a.wav": "a.flac" runs and
        // "a.mp3" gets the problem.
        size_t first = k - 1;
        while (first > 0 && (*items)[byOutput[first - 1]].output == item.output)
            first--;
        if (item.output == (*items)[byOutput[first]].output && item.problem.empty())
            item.problem = "its output '" + item.output + "' is also the output of '" +
                           (*items)[byOutput[first]].input + "'";
    }
    return true;
}

// Deals the plan out in turn: of 10 items, shard 1 of 4 gets those at 1, 5 and 9. The shards are
// disjoint and together cover the plan. The count must be above 0 and the index from 0 to count -
// 1.
std::vector<BatchItem> ShardItems(std::vector<BatchItem> plan, int shardIndex, int shardCount)
{
    std::vector<BatchItem> part;
    part.reserve(plan.size() / size_t(shardCount) + 1);
    for (size_t i = size_t(shardIndex); i < plan.size(); i += size_t(shardCount))
        part.push_back(std::move(plan[i]));
    return part;
}

std::vector<JournalRecord> ReadJournal(const std::string& path)
{
    std::vector<JournalRecord> records;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // getline reaches the end of the file here only when the last line has no newline.
        if (in.eof())
            break;  // no newline: a record cut short by a kill
        // Parsing without exceptions turns a damaged line into a value that is no object, so it is
        // passed over and the rest of the journal is still read.
        const Json json = Json::parse(line, nullptr, false);
        if (!json.is_object())
            continue;
        JournalRecord record;
        record.input = GetPath(json, "input");
        record.output = GetPath(json, "output");
        const auto text = [&](const char* key) {
            const auto it = json.find(key);
            return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        const auto number = [&](const char* key) {
            const auto it = json.find(key);
            return it != json.end() && it->is_number() ? it->get<double>() : 0.0;
        };
        record.status = text("status");
        record.reason = text("reason");
        record.audioSeconds = number("audio_seconds");
        record.seconds = number("seconds");
        // The input is the key by which records are matched to items, so a record without one is
        // of no use.
        if (!record.input.empty())
            records.push_back(std::move(record));
    }
    return records;
}

// Returns status 2 when the batch could not start, 130 when a stop left files undone, 1 when files
// failed or records were lost, and 0 otherwise. `stop` and the members of `output` may be null.
BatchResult RunBatch(const BatchOptions& options, StopRequest* stop, const BatchOutput& output)
{
    const Clock::time_point start = Clock::now();
    BatchResult result;
    std::vector<BatchItem> plan;
    Inner inner;
    // PlanBatch splits the inner pipeline again for itself; this copy is what the workers build
    // their pipeline texts from.
    if (!SplitInner(options, &inner, &result.error) || !PlanBatch(options, &plan, &result.error)) {
        result.status = 2;
        return result;
    }
    const std::vector<BatchItem> items = ShardItems(std::move(plan), options.shardIndex, options.shardCount);
    result.counts.total = int64_t(items.size());

    std::string error;
    // The state folder must exist before the shard file and the journal are written. Making it
    // also makes the output folder above it.
    if (!MakeDirectories(BatchStateDirectory(options.outDirectory), &error)) {
        result.status = 2;
        result.error = error;
        return result;
    }
    result.journalPath = JournalPath(options.outDirectory, options.shardIndex, options.shardCount);

    // What earlier runs of the batch (any shard's) finished: its last record
    // says so and its output is still there.
    std::unordered_set<std::string> finished;
    // A later record overrides an earlier one, so a file that succeeded once and failed in its
    // last record runs again. So does one whose output has since been deleted. A record without an
    // output counts by its status alone.
    if (options.resume) {
        std::unordered_map<std::string, bool> last;
        for (const std::string& path : JournalsIn(options.outDirectory)) {
            for (const JournalRecord& record : ReadJournal(path))
                last[record.input] = (record.status == "ok" || record.status == "skipped") &&
                                     (record.output.empty() || access(record.output.c_str(), F_OK) == 0);
        }
        for (const auto& [input, done] : last) {
            if (done)
                finished.insert(input);
        }
    }

    // What the shard is, for --summary: how many files it has.
    {
        // Written before any file runs, so that PrintBatchSummary can tell how many files are
        // still to do even when this process is killed early.
        Json shard;
        shard["shard"] = options.shardIndex;
        shard["shards"] = options.shardCount;
        shard["files"] = result.counts.total;
        shard["inner"] = JsonText(options.inner);
        const std::string path = BatchStateDirectory(options.outDirectory) + "/shard-" +
                                 std::to_string(options.shardIndex) + "-of-" + std::to_string(options.shardCount) +
                                 ".json";
        if (!WriteWholeFile(path, shard.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n", &error)) {
            result.status = 2;
            result.error = "cannot write '" + path + "': " + error;
            return result;
        }
    }
    Journal journal;
    if (!journal.Open(result.journalPath, &result.error)) {
        result.status = 2;
        return result;
    }

    // The add-ons the inner pipeline names are examined and loaded here,
    // once: the workers' runs find the registry up to date and the files
    // already in the process (a loaded add-on file stays loaded while this
    // directory holds it), instead of each examining and loading them.
    AddOnDirectory addOns(options.registry);
    // `addOns` lives until this function returns, which is after the workers are joined, so what
    // it holds stays held for all runs.
    addOns.Scan(AddOnDirectory::SearchPath(options.addOnPaths));
    {
        std::vector<Element> elements;
        std::string ignored;
        if (ParsePipeline({options.inner}, &elements, &ignored)) {
            for (const Element& element : elements) {
                AddOnFile* file = nullptr;
                const flavor_info* flavor = nullptr;
                if (FindHostElement(element.name) != nullptr)
                    continue;
                // A name with a slash is the path of an add-on file; any other name that is not
                // the host's is looked up as a flavor. Failures are ignored at this point, as this
                // is preparation for the runs.
                if (element.name.find('/') != std::string::npos)
                    addOns.LoadFile(element.name, &ignored);
                else
                    addOns.FindFlavor(element.name, &file, &flavor, &ignored);
            }
        }
    }

    // No more workers than items: 3 items on 8 cores with no --jobs give 3. An empty shard still
    // gets one worker, which ends at once.
    const int workers = std::max(1, std::min<int>(options.jobs > 0 ? options.jobs : MachineCores(),
                                                   std::max<int>(1, int(items.size()))));
    std::atomic<size_t> next{0};
    std::mutex lock;  // counts, messages, the progress line
    std::condition_variable changed;
    // Counted down under `lock` by each worker as it ends; the progress loop below waits for 0.
    int running = workers;
    BatchCounts& counts = result.counts;
    int64_t journalFailures = 0;

    // Call with `lock` held: it keeps messages of several workers apart and off the progress line.
    // The carriage return and erase sequence clear that line first, and the next redraw brings it
    // back.
    const auto tell = [&](const BatchItem& item, const std::string& reason) {
        if (output.messages == nullptr)
            return;
        if (output.progress != nullptr)
            fputs("\r\x1b[K", output.progress);
        fprintf(output.messages, "zmedia: batch: failed: %s: %s\n", Printable(item.input).c_str(),
                Printable(reason).c_str());
        fflush(output.messages);
    };

    const auto work = [&] {
        for (;;) {
            // A stop keeps new items from starting. The item in hand is stopped through the
            // request's own `stop` below.
            if (stop != nullptr && stop->Requested())
                break;
            // The atomic step gives each index to one worker, so no lock is needed to hand out
            // items. Indexes past the end just end the loop.
            const size_t index = next.fetch_add(1);
            if (index >= items.size())
                break;
            const BatchItem& item = items[index];
            const Clock::time_point begun = Clock::now();
            std::string status, reason;
            RunResult run;
            bool ran = false;
            // The order of these cases matters. An item done before is skipped before its existing
            // output could count as a conflict, and an item with a problem is settled before its
            // output, perhaps another item's, is looked at.
            if (finished.count(item.input) != 0) {
                status = "skipped";
                reason = "done before";
            } else if (!item.problem.empty()) {
                status = "failed";
                reason = item.problem;
            } else if (!item.output.empty() && access(item.output.c_str(), F_OK) == 0 && !options.overwrite) {
                // Reached when no journal shows the item as done. With --resume the file times
                // decide instead; without it an existing output is a failure, so nothing is
                // replaced unasked.
                if (options.resume && NewerThan(item.output, item.input)) {
                    status = "skipped";
                    reason = "its output is newer than it";
                } else {
                    status = "failed";
                    reason = "the output '" + item.output + "' exists (--overwrite replaces it, --resume keeps it "
                             "when it is newer than the input)";
                }
            } else {
                std::string made;
                // An empty output has no slash and needs no folder, nor does one directly below
                // the root.
                const std::string::size_type slash = item.output.rfind('/');
                if (slash != std::string::npos && slash > 0 && !MakeDirectories(item.output.substr(0, slash), &made)) {
                    status = "failed";
                    reason = made;
                } else {
                    RunRequest request;
                    request.pipeline = {PipelineText(item, inner, options)};
                    request.options = options.run;
                    // Many runs share one terminal, so their own output is turned off and the
                    // batch reports for them. The report path is cleared because all runs would
                    // otherwise be given the same one.
                    request.options.quiet = true;
                    request.options.progress = false;
                    request.options.verbose = false;
                    request.options.control = false;
                    request.options.reportPath.clear();
                    request.options.stop = stop;
                    request.addOnPaths = options.addOnPaths;
                    request.registry = options.registry;
                    run = RunPipeline(request);
                    ran = true;
                    if (run.status == 0) {
                        status = "ok";
                    } else if (run.status == 130) {
                        // Kept apart from a failure, as the summary counts it as not done.
                        // --resume accepts neither status, so both kinds run again.
                        status = "interrupted";
                        reason = run.error;
                    } else {
                        status = "failed";
                        reason = run.error.empty() ? run.reportError : run.error;
                    }
                }
            }
            const double seconds = SecondsSince(begun);
            // What the journals already show done needs no second record.
            const bool written = reason == "done before" ||
                                 journal.Put(RecordOf(item, status, reason, ran ? &run.report : nullptr, seconds));
            // Taken after the journal write, which has its own lock, so a slow disk does not hold
            // up the counts or the progress line.
            std::lock_guard<std::mutex> hold(lock);
            if (!written)
                journalFailures++;
            if (status == "ok") {
                counts.done++;
                counts.audioSeconds += run.report.mediaSeconds;
            } else if (status == "skipped") {
                counts.skipped++;
            } else if (status == "interrupted") {
                counts.interrupted++;
            } else {
                counts.failed++;
                tell(item, reason);
            }
            changed.notify_all();
        }
        // The change is made under the lock, so the main thread cannot miss it between testing
        // `running` and starting to wait.
        std::lock_guard<std::mutex> hold(lock);
        running--;
        changed.notify_all();
    };

    std::vector<std::thread> threads;
    threads.reserve(size_t(workers));
    for (int i = 0; i < workers; i++)
        threads.push_back(StartHelperThread(work));

    {
        std::unique_lock<std::mutex> hold(lock);
        Clock::time_point drawn = Clock::time_point();
        while (running > 0) {
            // Waiting releases the lock to the workers. The timeout keeps the elapsed time and the
            // estimate moving while long files run and nothing is notified.
            changed.wait_for(hold, std::chrono::milliseconds(250));
            // Draws at most once in 200 ms, however fast files end.
            if (output.progress == nullptr || Clock::now() - drawn < std::chrono::milliseconds(200))
                continue;
            drawn = Clock::now();
            const double elapsed = SecondsSince(start);
            const int64_t ended = counts.done + counts.skipped + counts.failed + counts.interrupted;
            // Skipped files take almost no time and are left out of the rate, which would
            // otherwise promise too early an end. 20 files done in 10 s make 2 per second, so 30
            // left show as "0:15".
            const double rate = counts.done > 0 ? double(counts.done) / elapsed : 0.0;
            const int64_t left = counts.total - ended;
            fprintf(output.progress, "\r\x1b[K%lld/%lld files, %.2f h of audio, %.0fx, ETA %s, %lld failed",
                    (long long)ended, (long long)counts.total, counts.audioSeconds / 3600.0,
                    elapsed > 0 ? counts.audioSeconds / elapsed : 0.0,
                    rate > 0 ? Duration(double(left) / rate).c_str() : "?", (long long)counts.failed);
            fflush(output.progress);
        }
    }
    // After the joins the counts and the journal's problem can be read without locks.
    for (std::thread& thread : threads)
        thread.join();
    if (output.progress != nullptr) {
        fputs("\r\x1b[K", output.progress);
        fflush(output.progress);
    }
    // Files never started after a stop are not done either.
    const int64_t ended = counts.done + counts.skipped + counts.failed + counts.interrupted;
    // With 10 files in the shard and 7 ended, the other 3 are added here, so the counts add up to
    // the total.
    counts.interrupted += counts.total - ended;
    result.wallSeconds = SecondsSince(start);
    if (journalFailures > 0)
        result.error = journal.Problem() + " (" + std::to_string(journalFailures) + " records lost)";
    // A stop is reported ahead of failures. A stop that came after the last file had ended leaves
    // nothing interrupted, and the usual status applies.
    if (stop != nullptr && stop->Requested() && counts.interrupted > 0)
        result.status = 130;
    else if (counts.failed > 0 || journalFailures > 0)
        result.status = 1;
    else
        result.status = 0;
    return result;
}

// Works from the state folder alone, so it can run while shards are still at work or after they
// have died. Returns 0 when all shards started and nothing failed or is left, 1 when something is,
// and 2 when there is no journal.
int PrintBatchSummary(const std::string& outDirectory, FILE* to, std::string* error)
{
    const std::vector<std::string> journals = JournalsIn(outDirectory);
    if (journals.empty()) {
        *error = "no journal in '" + BatchStateDirectory(outDirectory) + "' (is it a batch's --out folder?)";
        return 2;
    }
    // The shards that started, and how many files each has.
    std::map<std::pair<int, int>, long long> shards;
    const std::string folder = BatchStateDirectory(outDirectory);
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            int k, n;
            char tail[8] = {};
            // sscanf does not report whether literal text after its last conversion matched.
            // Reading the final "n" as a conversion makes a result of 3 prove that ".jso" was
            // there.
            if (sscanf(entry->d_name, "shard-%d-of-%d.jso%1s", &k, &n, tail) == 3) {
                std::ifstream in(folder + "/" + entry->d_name);
                const Json json = Json::parse(in, nullptr, false);
                if (json.is_object() && json.contains("files") && json["files"].is_number())
                    shards[{k, n}] = json["files"].get<long long>();
            }
        }
        closedir(dir);
    }
    std::map<std::string, JournalRecord> last;
    double work = 0.0;
    for (const std::string& path : journals) {
        for (JournalRecord& record : ReadJournal(path)) {
            // Work is summed over all records, so repeated attempts at a file count each time,
            // while the audio below counts once for each file.
            work += record.seconds;
            last[record.input] = std::move(record);
        }
    }
    long long done = 0, failed = 0, interrupted = 0;
    double audio = 0.0;
    std::vector<const JournalRecord*> failures;
    // An input's last record alone decides where it is counted. The pointers kept in `failures`
    // stay valid because `last` is not changed after this loop.
    for (const auto& [input, record] : last) {
        if (record.status == "ok" || record.status == "skipped") {
            done++;
            audio += record.audioSeconds;
        } else if (record.status == "failed") {
            failed++;
            failures.push_back(&record);
        } else {
            interrupted++;
        }
    }
    // The shard count of the latest plan: the largest N with a journal.
    long long expected = 0;
    int count = 0;
    std::set<int> present;
    // Shard files left from a run with a smaller count are passed over below, since adding their
    // files would count the same inputs twice.
    for (const auto& [shard, files] : shards)
        count = std::max(count, shard.second);
    for (const auto& [shard, files] : shards) {
        if (shard.second == count) {
            expected += files;
            present.insert(shard.first);
        }
    }
    // With 10 files expected, 6 done, 1 failed and 1 interrupted, 8 are known, so not done is 2 +
    // 1 = 3. The journals can know more files than the current plan, for instance from an earlier
    // run with other inputs, hence the lower bound of 0.
    const long long known = done + failed + interrupted;
    const long long notDone = std::max(0LL, expected - known) + interrupted;
    fprintf(to, "batch %s: %d of %d shards started, %zu journals\n", Printable(outDirectory).c_str(),
            int(present.size()), count, journals.size());
    fprintf(to, "files: %lld, done %lld, failed %lld, not done %lld\n", std::max(expected, known), done, failed,
            notDone);
    fprintf(to, "audio: %.3f h done, %.1f s of work\n", audio / 3600.0, work);
    // A shard that did not start has no file count, so its files are missing from the totals
    // above; its number is listed here instead.
    if (int(present.size()) < count) {
        std::string missing;
        for (int k = 0; k < count; k++) {
            if (present.count(k) == 0)
                missing += (missing.empty() ? "" : ", ") + std::to_string(k);
        }
        fprintf(to, "shards not started: %s (of %d)\n", missing.c_str(), count);
    }
    for (const JournalRecord* record : failures)
        fprintf(to, "failed: %s: %s\n", Printable(record->input).c_str(), Printable(record->reason).c_str());
    return failed == 0 && notDone == 0 && int(present.size()) == count ? 0 : 1;
}

}  // namespace zmedia::host
