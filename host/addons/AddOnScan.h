// What one examination of an add-on file found, and the examination itself.
// The examination runs in a helper process (zmedia started again in a
// hidden mode), because the file's code runs while it loads: a crash, an
// abort, a hang or an exit there must end the helper, not the command.
// The helper writes its findings as text lines; the same lines are what
// the registry's cache keeps.
#pragma once

#include "MediaDefs.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zmedia::host {

// Bounds on what an add-on may claim. A count above them is a lie or a
// fault, and walking it would hang the examination.
constexpr int32 kMaxFlavors = 256;
constexpr int32 kMaxFlavorFormats = 64;
constexpr int32 kMaxNodeEndpoints = 16;

// An endpoint of a node made from a flavor.
struct EndpointRecord {
    bool input = true;
    std::string name;
    media_format format;
};

struct FlavorRecord {
    std::string name;
    std::string info;
    uint64 kinds = 0;
    uint32 flavorFlags = 0;
    int32 internalID = 0;
    int32 possibleCount = 0;
    std::vector<media_format> inFormats;
    std::vector<media_format> outFormats;
    std::vector<EndpointRecord> endpoints;  // empty when no node could be made
};

struct ResourceRecord {
    uint32 type = 0;
    int32 id = 0;
    std::string name;
    uint64 size = 0;
};

struct ExamRecord {
    bool good = false;
    std::string reason;  // why the file is bad; empty when good
    std::vector<FlavorRecord> flavors;
    std::vector<ResourceRecord> resources;
    std::string stage;   // the last stage the helper announced (for its reason when it dies)
};

// Serialisation: one record per line, fields separated by tabs, text
// escaped so that no tab, newline or other control character appears raw.
std::string EscapeField(const std::string& text);
// False when the field holds a malformed escape.
bool UnescapeField(const std::string& field, std::string* text);
// Splits a line (without its newline) at tabs.
std::vector<std::string> SplitFields(const std::string& line);

// The lines of `record` ("flavor\t...", "in\t...", "out\t...",
// "endpoint\t...", "resource\t...", then "good" or "bad\t<reason>").
std::string EncodeRecord(const ExamRecord& record);
// Reads the lines EncodeRecord wrote, plus the helper's "stage\t..."
// lines; true when a final "good" or "bad" line was seen. A malformed
// line makes it false.
bool DecodeRecord(const std::string& text, ExamRecord* record);

// The helper's side: examines `path` and writes the record to `fd`, one
// "stage" line before each step that runs the file's code. Returns the
// helper's exit status.
int ExamineAddOnFile(const char* path, int fd);

// The hidden command line of the helper: "zmedia <kExamineVerb> PATH",
// record on descriptor 3.
constexpr const char* kExamineVerb = "--examine-add-on-file";
constexpr int kExamineRecordFD = 3;

}  // namespace zmedia::host
