/*
 * Examines one add-on file inside a helper process and defines the tab-separated text in which the
 * findings travel. ExamineAddOnFile checks the layout, loads the file, calls into it step by step,
 * and writes stage lines followed by one encoded record to the descriptor it was given. The
 * registry reads that text back with DecodeRecord, both from the helper's pipe and from its cache,
 * so the encoding and decoding halves must change together. Text fields are escaped so that tabs
 * and newlines occur only as separators, which lets the decoder split first and unescape
 * afterwards. The parsers fill their result only on success, except that DecodeRecord hands back
 * the stage of an unfinished record.
 */
#include "addons/AddOnScan.h"

#include "AddOnImage.h"
#include "MediaAddOn.h"
#include "MediaNode.h"
#include "MediaRoster.h"
#include "Resources.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

namespace zmedia::host {

namespace {

const char kHex[] = "0123456789abcdef";

// Takes lower case only, the form kHex writes. Anything else gives -1, which callers must test
// before combining two digits.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The record's bytes up to its last non-zero one: most of a format's
// union is zero, and the cache keeps thousands of them.
std::string EncodeFormat(const media_format& format)
{
    // These are the object's raw bytes, in this build's layout and byte order. The text therefore
    // has meaning only to a program with the same media_format; the cache header's examiner
    // identity keeps other builds from reading it.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&format);
    size_t length = sizeof format;
    // Bytes 01 00 0a followed by zeros leave a length of 3 and give "01000a": zeros in the middle
    // stay. A format of nothing but zeros gives an empty field.
    while (length > 0 && bytes[length - 1] == 0)
        length--;
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; i++) {
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 15];
    }
    return text;
}

bool DecodeFormat(const std::string& text, media_format* format)
{
    // Two digits make one byte, and the size limit keeps the writes below inside the format.
    // Shorter text is normal, because the encoder drops trailing zeros.
    if (text.size() % 2 != 0 || text.size() / 2 > sizeof *format)
        return false;
    media_format decoded;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&decoded);
    // Puts back the trailing zeros that EncodeFormat left out; without it the tail of the format
    // would be undefined.
    memset(bytes, 0, sizeof decoded);
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = HexValue(text[i]);
        int low = HexValue(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes[i / 2] = static_cast<unsigned char>(high * 16 + low);
    }
    *format = decoded;
    return true;
}

// Accepts plain decimal digits and nothing else: no sign, space or empty text, which strtoull
// would let through.
bool ParseUnsigned(const std::string& text, uint64* out)
{
    // The largest uint64, 18446744073709551615, has 20 digits, so longer text is refused at once.
    // Twenty digits can still be too many, as in 99999999999999999999, which the overflow checks
    // below catch.
    if (text.empty() || text.size() > 20)
        return false;
    uint64 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, uint64(c - '0'), &value))
            return false;
    }
    *out = value;
    return true;
}

bool ParseSigned(const std::string& text, int64* out)
{
    uint64 magnitude = 0;
    if (!text.empty() && text[0] == '-') {
        // The negative range reaches one further than the positive one. "-9223372036854775808" has
        // a magnitude that int64 cannot hold, so it is mapped to INT64_MIN directly instead of
        // being negated after the conversion.
        if (!ParseUnsigned(text.substr(1), &magnitude) || magnitude > uint64(INT64_MAX) + 1)
            return false;
        *out = magnitude == uint64(INT64_MAX) + 1 ? INT64_MIN : -int64(magnitude);
        return true;
    }
    if (!ParseUnsigned(text, &magnitude) || magnitude > uint64(INT64_MAX))
        return false;
    *out = int64(magnitude);
    return true;
}

bool ParseInt32(const std::string& text, int32* out)
{
    int64 value;
    // The range tests run only when the parse succeeded, since value is not set otherwise.
    // ParseUint32 depends on the same order.
    if (!ParseSigned(text, &value) || value < INT32_MIN || value > INT32_MAX)
        return false;
    *out = int32(value);
    return true;
}

bool ParseUint32(const std::string& text, uint32* out)
{
    uint64 value;
    if (!ParseUnsigned(text, &value) || value > UINT32_MAX)
        return false;
    *out = uint32(value);
    return true;
}

// Continues after a short write or an interrupted one. On other errors it gives up without a word:
// the reader then finds no "good" or "bad" line and treats the record as incomplete.
void WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return;
        done += size_t(wrote);
    }
}

// The helper announces each step before it runs the file's code, so that
// a helper that dies or hangs there is reported with the step.
void Stage(int fd, const char* what)
{
    // Written at once rather than kept in the record, because what is already in the pipe outlives
    // a crash of the helper. The text is not escaped, so it must hold no tab, newline or
    // backslash.
    WriteAll(fd, std::string("stage\t") + what + "\n");
}

// Returns 0 for bad files too. The registry believes a complete record only from a helper that
// exited with status 0; another status would replace the reason found here with "exited with
// status".
int Finish(int fd, ExamRecord& record)
{
    WriteAll(fd, EncodeRecord(record));
    return 0;
}

int Bad(int fd, ExamRecord& record, const std::string& reason)
{
    record.good = false;
    record.reason = reason;
    // Flavors gathered before the fault are dropped, so a bad record does not carry a partial
    // list.
    record.flavors.clear();
    return Finish(fd, record);
}

bool CopyFormats(int32 count, const media_format* formats, const char* which, int32 index,
                 std::vector<media_format>* out, std::string* why)
{
    // The count comes from the add-on and is checked before the array is touched. DecodeRecord
    // enforces the same maximum, so a longer list would be written but refused on reading.
    if (count < 0 || count > kMaxFlavorFormats) {
        *why = "flavor " + std::to_string(index) + " claims " + std::to_string(count) + " " + which +
               " formats (at most " + std::to_string(kMaxFlavorFormats) + " are taken)";
        return false;
    }
    if (count > 0 && formats == nullptr) {
        *why = "flavor " + std::to_string(index) + " claims " + std::to_string(count) + " " + which +
               " formats but gives none";
        return false;
    }
    // A count of 0 with a null array is allowed and gives an empty list.
    out->assign(formats, formats + count);
    return true;
}

// Makes a node of the flavor just to list its inputs and outputs. Each failure simply leaves the
// list shorter or empty; nothing is reported to the caller.
void ReadEndpoints(BMediaAddOn* addOn, const flavor_info* info, std::vector<EndpointRecord>* out)
{
    BMediaRoster* roster = BMediaRoster::Roster();
    status_t status = B_OK;
    BMediaNode* node = roster != nullptr ? addOn->InstantiateNodeFor(info, nullptr, &status) : nullptr;
    if (node == nullptr)
        return;
    // A node the roster did not take is released directly. Once registered, it is released through
    // the roster at the end instead, so each path lets go of it once.
    if (roster->RegisterNode(node) != B_OK) {
        node->Release();
        return;
    }
    const media_node mediaNode = node->Node();
    media_input inputs[kMaxNodeEndpoints];
    int32 count = 0;
    if (roster->GetAllInputsFor(mediaNode, inputs, kMaxNodeEndpoints, &count) == B_OK) {
        // The count is held to the array's size as well, so a larger number from the roster cannot
        // lead past the end. The names are measured with strnlen because one may fill its array
        // without a terminator.
        for (int32 i = 0; i < count && i < kMaxNodeEndpoints; i++)
            out->push_back({true, std::string(inputs[i].name, strnlen(inputs[i].name, sizeof inputs[i].name)),
                            inputs[i].format});
    }
    media_output outputs[kMaxNodeEndpoints];
    count = 0;
    if (roster->GetAllOutputsFor(mediaNode, outputs, kMaxNodeEndpoints, &count) == B_OK) {
        for (int32 i = 0; i < count && i < kMaxNodeEndpoints; i++)
            out->push_back({false, std::string(outputs[i].name, strnlen(outputs[i].name, sizeof outputs[i].name)),
                            outputs[i].format});
    }
    roster->ReleaseNode(mediaNode);
}

}  // namespace

std::string EscapeField(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    // The bytes must be unsigned: as signed char, those from 0x80 up would be negative, pass the
    // test for control characters and index kHex wrongly. As it is, UTF-8 text goes through
    // unchanged.
    for (unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            // A tab becomes \x09 and a newline \x0a, always two digits, so the decoder knows where
            // the escape ends even when a digit follows in the text.
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

bool UnescapeField(const std::string& field, std::string* text)
{
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); i++) {
        if (field[i] != '\\') {
            out += field[i];
            continue;
        }
        if (i + 1 < field.size() && field[i + 1] == '\\') {
            out += '\\';
            i++;
            continue;
        }
        // Both digits must be present: a field ending in \x4 falls through to the refusal below,
        // as does a lone backslash or an unknown escape.
        if (i + 3 < field.size() && field[i + 1] == 'x') {
            int high = HexValue(field[i + 2]);
            int low = HexValue(field[i + 3]);
            if (high < 0 || low < 0)
                return false;
            out += char(high * 16 + low);
            i += 3;
            continue;
        }
        return false;
    }
    *text = std::move(out);
    return true;
}

// Keeps empty fields and returns at least one field even for an empty line, so DecodeRecord may
// look at the first without a check. "bad" followed by a tab gives two fields, the second empty.
std::vector<std::string> SplitFields(const std::string& line)
{
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    while (true) {
        std::string::size_type tab = line.find('\t', start);
        if (tab == std::string::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

// Order carries meaning here: the "in", "out" and "endpoint" lines belong to the "flavor" line
// before them. The "good" or "bad" line must come last, since both DecodeRecord and the cache
// reader take it as the end of the record. The stage is not written.
std::string EncodeRecord(const ExamRecord& record)
{
    std::string text;
    for (const FlavorRecord& flavor : record.flavors) {
        text += "flavor\t" + EscapeField(flavor.name) + "\t" + EscapeField(flavor.info) + "\t" +
                std::to_string(flavor.kinds) + "\t" + std::to_string(flavor.flavorFlags) + "\t" +
                std::to_string(flavor.internalID) + "\t" + std::to_string(flavor.possibleCount) + "\n";
        for (const media_format& format : flavor.inFormats)
            text += "in\t" + EncodeFormat(format) + "\n";
        for (const media_format& format : flavor.outFormats)
            text += "out\t" + EncodeFormat(format) + "\n";
        for (const EndpointRecord& endpoint : flavor.endpoints)
            text += std::string("endpoint\t") + (endpoint.input ? "in" : "out") + "\t" +
                    EscapeField(endpoint.name) + "\t" + EncodeFormat(endpoint.format) + "\n";
    }
    for (const ResourceRecord& resource : record.resources)
        text += "resource\t" + std::to_string(resource.type) + "\t" + std::to_string(resource.id) + "\t" +
                EscapeField(resource.name) + "\t" + std::to_string(resource.size) + "\n";
    if (record.good)
        text += "good\n";
    else
        text += "bad\t" + EscapeField(record.reason) + "\n";
    return text;
}

// Builds the result aside and moves it out only when the end line was seen. False means either
// malformed text, with *record untouched, or text that stopped early, with only the stage filled
// in.
bool DecodeRecord(const std::string& text, ExamRecord* record)
{
    ExamRecord decoded;
    bool ended = false;
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type newline = text.find('\n', start);
        // Leaving the loop instead of returning false lets the stage read so far reach the caller.
        if (newline == std::string::npos)
            break;  // a helper cut off in the middle of a line
        const std::vector<std::string> fields = SplitFields(text.substr(start, newline - start));
        start = newline + 1;
        // Whole lines after the "good" or "bad" line make the record invalid.
        if (ended)
            return false;
        const std::string& kind = fields[0];
        // Each stage line replaces the one before, so the last step announced is the one that
        // remains.
        if (kind == "stage" && fields.size() == 2) {
            if (!UnescapeField(fields[1], &decoded.stage))
                return false;
        } else if (kind == "flavor" && fields.size() == 7) {
            FlavorRecord flavor;
            if (!UnescapeField(fields[1], &flavor.name) || !UnescapeField(fields[2], &flavor.info) ||
                !ParseUnsigned(fields[3], &flavor.kinds) || !ParseUint32(fields[4], &flavor.flavorFlags) ||
                !ParseInt32(fields[5], &flavor.internalID) || !ParseInt32(fields[6], &flavor.possibleCount))
                return false;
            // The limits match those of ExamineAddOnFile and hold down what a damaged or endless
            // list can make this process store.
            if (decoded.flavors.size() >= size_t(kMaxFlavors))
                return false;
            decoded.flavors.push_back(std::move(flavor));
        } else if ((kind == "in" || kind == "out") && fields.size() == 2) {
            // A format line needs a flavor to belong to; the check also keeps back() off an empty
            // vector.
            if (decoded.flavors.empty())
                return false;
            std::vector<media_format>& list =
                kind == "in" ? decoded.flavors.back().inFormats : decoded.flavors.back().outFormats;
            if (list.size() >= size_t(kMaxFlavorFormats))
                return false;
            media_format format;
            if (!DecodeFormat(fields[1], &format))
                return false;
            list.push_back(format);
        } else if (kind == "endpoint" && fields.size() == 4) {
            if (decoded.flavors.empty() || (fields[1] != "in" && fields[1] != "out"))
                return false;
            std::vector<EndpointRecord>& list = decoded.flavors.back().endpoints;
            if (list.size() >= size_t(kMaxNodeEndpoints))
                return false;
            EndpointRecord endpoint;
            endpoint.input = fields[1] == "in";
            if (!UnescapeField(fields[2], &endpoint.name) || !DecodeFormat(fields[3], &endpoint.format))
                return false;
            list.push_back(std::move(endpoint));
        } else if (kind == "resource" && fields.size() == 5) {
            ResourceRecord resource;
            if (!ParseUint32(fields[1], &resource.type) || !ParseInt32(fields[2], &resource.id) ||
                !UnescapeField(fields[3], &resource.name) || !ParseUnsigned(fields[4], &resource.size))
                return false;
            decoded.resources.push_back(std::move(resource));
        } else if (kind == "good" && fields.size() == 1) {
            decoded.good = true;
            ended = true;
        } else if (kind == "bad" && fields.size() == 2) {
            if (!UnescapeField(fields[1], &decoded.reason))
                return false;
            decoded.good = false;
            ended = true;
        } else {
            // An unknown kind and a known kind with the wrong number of fields both end here. A
            // new line kind or field therefore also needs a new cache magic if older caches could
            // otherwise be read.
            return false;
        }
    }
    if (!ended) {
        // What the helper got to say before it died still tells its stage.
        record->stage = decoded.stage;
        return false;
    }
    *record = std::move(decoded);
    return true;
}

// Runs the file's own code, so it belongs in a process that may crash or hang without harm to the
// caller. The image and the add-on are kept until the process ends; the flavor pointers used below
// point into them.
int ExamineAddOnFile(const char* path, int fd)
{
    ExamRecord record;
    int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return Bad(fd, record, std::string("cannot read the file (") + strerror(errno) + ")");
    char reason[256];
    // Must come before load_add_on, which already runs the file's static constructors. The
    // registry makes this check before starting the helper, but the file can change in between.
    status_t layout = check_add_on_file(file, reason, sizeof reason);
    close(file);
    if (layout != B_OK)
        return Bad(fd, record, reason);

    // A throwing add-on is reported like any other fault of its code; the
    // platform calls nothing of it that cannot be caught here.
    try {
        // Each stage line must go out before the call it names. If a constructor then faults, the
        // registry reports "crashed (SIGSEGV) while loading (its static constructors)"; announced
        // later, the fault would be put down to the step before.
        Stage(fd, "while loading (its static constructors)");
        image_id image = load_add_on(path);
        if (image < 0)
            return Bad(fd, record, add_on_error_text());
        void* entry = nullptr;
        if (get_image_symbol(image, B_MEDIA_ADDON_ENTRY, B_SYMBOL_TYPE_TEXT, &entry) != B_OK)
            return Bad(fd, record, "no " B_MEDIA_ADDON_ENTRY " entry");
        Stage(fd, "in " B_MEDIA_ADDON_ENTRY);
        BMediaAddOn* addOn = reinterpret_cast<make_media_addon_func>(entry)(image);
        if (addOn == nullptr)
            return Bad(fd, record, B_MEDIA_ADDON_ENTRY " returned no add-on");
        Stage(fd, "in InitCheck");
        // Preset to null so that an InitCheck that fails without giving a text is reported by its
        // status code.
        const char* failure = nullptr;
        status_t init = addOn->InitCheck(&failure);
        if (init != B_OK)
            return Bad(fd, record,
                       std::string("InitCheck failed: ") + (failure != nullptr ? failure : strerror(init)));
        Stage(fd, "in CountFlavors");
        const int32 count = addOn->CountFlavors();
        if (count < 0 || count > kMaxFlavors)
            return Bad(fd, record,
                       "claims " + std::to_string(count) + " flavors (at most " + std::to_string(kMaxFlavors) +
                           " are taken)");
        if (count == 0)
            return Bad(fd, record, "offers no flavor");
        Stage(fd, "in GetFlavorAt");
        for (int32 i = 0; i < count; i++) {
            const flavor_info* info = nullptr;
            if (addOn->GetFlavorAt(i, &info) != B_OK || info == nullptr)
                return Bad(fd, record,
                           "claims " + std::to_string(count) + " flavors but has no flavor " + std::to_string(i));
            if (info->name == nullptr || info->name[0] == '\0')
                return Bad(fd, record, "flavor " + std::to_string(i) + " has no name");
            // Reads no further than the limit, so an unterminated name is caught rather than
            // followed. The limit counts the terminator, hence the longest name taken is one byte
            // shorter.
            const size_t nameLength = strnlen(info->name, B_MEDIA_NAME_LENGTH);
            if (nameLength >= B_MEDIA_NAME_LENGTH)
                return Bad(fd, record,
                           "flavor " + std::to_string(i) + " has a name longer than " +
                               std::to_string(B_MEDIA_NAME_LENGTH - 1) + " bytes");
            // The record gets its own copies of the strings and formats, independent of what the
            // add-on does with its flavor_info in later calls.
            FlavorRecord flavor;
            flavor.name.assign(info->name, nameLength);
            if (info->info != nullptr)
                flavor.info = info->info;
            flavor.kinds = info->kinds;
            flavor.flavorFlags = info->flavor_flags;
            flavor.internalID = info->internal_id;
            flavor.possibleCount = info->possible_count;
            std::string why;
            if (!CopyFormats(info->in_format_count, info->in_formats, "input", i, &flavor.inFormats, &why) ||
                !CopyFormats(info->out_format_count, info->out_formats, "output", i, &flavor.outFormats, &why))
                return Bad(fd, record, why);
            record.flavors.push_back(std::move(flavor));
        }
        // What a node of each flavor offers. A flavor whose node cannot be
        // made is not bad for that: nodes may need what a listing lacks.
        Stage(fd, "in InstantiateNodeFor");
        // The index is valid because the first loop either added exactly one flavor for each i or
        // returned. A null node is harmless here, but a crash or an exception while making one
        // still turns the whole file bad.
        for (int32 i = 0; i < count; i++) {
            const flavor_info* info = nullptr;
            if (addOn->GetFlavorAt(i, &info) == B_OK && info != nullptr)
                ReadEndpoints(addOn, info, &record.flavors[size_t(i)].endpoints);
        }
    } catch (const std::exception& exception) {
        // The exception's text may hold newlines or tabs; EncodeRecord escapes the reason, so they
        // cannot break the record.
        return Bad(fd, record, std::string("threw an exception: ") + exception.what());
    } catch (...) {
        return Bad(fd, record, "threw an exception");
    }

    Stage(fd, "reading its resources");
    BResources resources;
    // Resources that cannot be opened leave the list empty and the file still good.
    if (resources.SetTo(path) == B_OK) {
        for (int32 i = 0; i < resources.CountResources(); i++) {
            ResourceRecord resource;
            const char* name = nullptr;
            size_t size = 0;
            if (!resources.GetResourceInfo(i, &resource.type, &resource.id, &name, &size))
                break;
            resource.name = name != nullptr ? name : "";
            resource.size = size;
            record.resources.push_back(std::move(resource));
        }
    }
    // Set only once each step that can refuse the file has passed.
    record.good = true;
    return Finish(fd, record);
}

}  // namespace zmedia::host
