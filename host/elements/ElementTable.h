// The host's own elements, each declared once: its name, where it may
// stand, what it takes and gives, its settings (kind, range or choices,
// default, unit, one line of text) and the function that makes it. The
// pipeline checks, 'help run', 'info NAME', the man page and the bash
// completion are all made from this table. Adding an element is one entry
// in ElementTable.cpp plus its make function.
//
// Everything here runs on the host thread.
#pragma once

#include "core/Pipeline.h"
#include "core/RunOptions.h"
#include "elements/AudioFileFormats.h"

#include <cstdio>
#include <string>
#include <vector>

class BMediaNode;

namespace zmedia::host {

class RunSignal;
class RunSink;
class RunSource;
class RunStage;
struct ElementDeclaration;
struct StreamSummary;

// Where an element stands in a pipeline; a mask of these.
enum Place : unsigned {
    kFirst = 1,    // the source
    kBetween = 2,  // between source and sink
    kLast = 4,     // the sink
};

enum class SettingKind {
    kText,     // any text (a path, a name)
    kNumber,   // a number, maybe whole, maybe in a range
    kInteger,  // a whole number in a range
    kBoolean,  // true/false, 1/0, yes/no, on/off
    kChoice,   // one of the choices; with a range, a whole number too (channel=mix|N)
};

struct Choice {
    const char* name;
    std::vector<const char*> aliases = {};
};

struct SettingDeclaration {
    const char* key;
    unsigned places;  // where the element stands for it to apply
    SettingKind kind;
    const char* metavar;  // in usage lines for a value with no default or choices: PATH, HZ, N
    const char* text;     // one line: what it does
    const char* defaultValue = nullptr;  // as the user would write it; null: none or it depends
    const char* unit = nullptr;          // "Hz", "s", "ms", "dB", "samples"
    double minimum = kUnbounded;
    double maximum = kUnbounded;
    bool minimumExcluded = false;  // above the minimum, not from it
    bool whole = false;            // kNumber: a whole number
    std::vector<Choice> choices = {};
    bool required = false;               // an empty value counts as missing
    const char* expects = nullptr;       // what a bad value is told, where the kind and range do not say it

    static constexpr double kUnbounded = 1e308;
};

// What a make function gets: the element, its checked settings and what it
// needs of the run.
struct ElementContext;

// What a make function made: one node, in the role it stands in, and for
// a file sink where it writes.
struct MadeElement {
    BMediaNode* node = nullptr;
    RunSource* source = nullptr;  // when it is the run's source
    RunSink* sink = nullptr;      // when it is the run's sink
    RunStage* stage = nullptr;    // a host node between that sends on other frames than it takes
    // A node between whose settings beyond the table's are its parameters
    // (a plugin): the graph checks, sets and schedules them as an add-on's.
    BMediaNode* filter = nullptr;
    std::string outputPath;
    Container outputContainer;
};

using MakeElementFunction = bool (*)(const ElementContext& context, MadeElement* made, std::string* error);

// One role of an element (file first, file last): the places it covers
// and what the user is told about it.
struct RoleDeclaration {
    unsigned places;
    const char* about;  // a paragraph for 'help run' and the man page
};

struct ElementDeclaration {
    const char* name;
    unsigned places;
    const char* takes;  // "raw audio", "frequency spectra", "nothing"
    const char* gives;
    const char* what;   // one line for 'list'
    std::vector<SettingDeclaration> settings;
    std::vector<RoleDeclaration> roles;
    MakeElementFunction make;
    const char* misplaced = nullptr;  // the line when it stands where it may not, if not the usual one
    unsigned reportsLocation = 0;     // places where its location= is what reports give as the run's input or output
    // Keys beyond the table's go to the node, which checks them (a
    // plugin's controls); null when the table's are all it takes. The
    // usage word, e.g. "CONTROL=VALUE".
    const char* nodeSettings = nullptr;
    const char* nodeSettingsText = nullptr;  // one line on them for 'info' and the man page
};

// The settings of one element as checked against its declaration: each
// value parsed once.
class CheckedSettings {
public:
    // Given in the pipeline (not only defaulted by the table).
    bool Has(const std::string& key) const
    {
        const Value* value = mFind(key);
        return value != nullptr && value->given;
    }
    // What was given, else the table's default; null when neither.
    const std::string* Text(const std::string& key) const;
    double Number(const std::string& key, double otherwise) const;
    long long Integer(const std::string& key, long long otherwise) const;
    bool Flag(const std::string& key, bool otherwise) const;
    // The choice's own name (not the alias given); `otherwise` when not
    // given or when a number was given instead.
    const char* Chosen(const std::string& key, const char* otherwise) const;

private:
    friend bool CheckElement(const ElementDeclaration&, const Element&, bool, bool, CheckedSettings*, std::string*);

public:
    struct Value {
        const SettingDeclaration* declaration = nullptr;
        std::string text;
        double number = 0.0;
        const char* choice = nullptr;
        bool flag = false;
        bool given = false;
    };

private:
    const Value* mFind(const std::string& key) const;
    std::vector<Value> fValues;
};

struct ElementContext {
    const ElementDeclaration& declaration;
    const Element& element;
    const CheckedSettings& settings;
    bool first;
    bool last;
    const RunOptions& options;
    RunSignal* signal;
    StreamSummary* inputSummary;  // a source describes what it reads; a sink reads it
    const Element* source;        // the pipeline's first element
    int dataFd;                   // where a sink's standard output goes
    const std::vector<Element>* pipeline = nullptr;  // every element, in order (position - 1 is this one)
};

// Every host element, in the order help and lists show them.
const std::vector<ElementDeclaration>& HostElements();
// The entry named `name` exactly; null for none.
const ElementDeclaration* FindHostElement(const std::string& name);
// The entry's settings that apply where the element stands.
std::vector<const SettingDeclaration*> SettingsAt(const ElementDeclaration& declaration, unsigned place);
unsigned PlaceOf(bool first, bool last);

// Holds `element`, standing first and/or last, to its declaration: its
// place, every key known for that place, every value of its kind and in
// its range, and the required ones given. False with one line in *error.
bool CheckElement(const ElementDeclaration& declaration, const Element& element, bool first, bool last, CheckedSettings* out,
                  std::string* error);
// What a bad value of `setting` is told: "a whole number of Hz from 1 to
// 768000", "sine, sweep, noise or silence".
std::string Expects(const SettingDeclaration& setting);
// "bad value 'V' for NAME KEY: WHY".
std::string BadValue(const Element& element, const std::string& key, const std::string& value,
                     const std::string& why);
inline std::string BadValue(const Element& element, const Setting& setting, const std::string& why)
{
    return BadValue(element, setting.key, setting.value, why);
}

// The texts made from the table.
// 'help run': each element and role, its usage line and its paragraph.
void PrintElementUsage(FILE* to);
// 'info NAME': false when no host element has that name.
bool PrintElementInfo(const std::string& name, FILE* to);
// The man page's ELEMENTS section, in roff.
void PrintManElements(FILE* to);
// The bash completion's table: a shell function naming the host's
// elements and, per element, its settings.
void PrintCompletionTable(FILE* to);

}  // namespace zmedia::host
