// Parameter webs. Plain tree of owned objects: the web owns its top groups,
// a group owns its parameters and subgroups.

#include "ParameterWeb.h"

// The BParameter constructor copies its kind text into the object, so Kind() hands back a
// different pointer from the constant that was passed in. Compare kinds by content, for instance
// with strcmp, not by address.
const char* const B_GENERIC = "";
const char* const B_MASTER_GAIN = "Master";
const char* const B_GAIN = "Gain";
const char* const B_BALANCE = "Balance";
const char* const B_FREQUENCY = "Frequency";
const char* const B_LEVEL = "Level";
const char* const B_MUTE = "Mute";
const char* const B_ENABLE = "Enable";
const char* const B_INPUT_MUX = "Input Select";
const char* const B_OUTPUT_MUX = "Output Select";
const char* const B_TUNER_CHANNEL = "Tuner Channel";
const char* const B_RECSTATE = "Record State";
const char* const B_SHUTTLE_SPEED = "Shuttle Speed";
const char* const B_RESOLUTION = "Resolution";
const char* const B_WEB_PHYSICAL_INPUT = "Physical Input";
const char* const B_WEB_PHYSICAL_OUTPUT = "Physical Output";

namespace {

// Names, kinds and units pass through here before they become strings, because building a
// std::string from a null pointer is undefined. The discrete and null parameter constructors
// depend on it, as they pass nullptr for the unit.
const char* Text(const char* s)
{
    return s ? s : "";
}

}  // namespace

// ---------------------------------------------------------------- BParameterWeb

BParameterWeb::BParameterWeb() {}

// Deleting the top groups takes the whole tree with them, since each group deletes its own
// contents. Pointers obtained from GroupAt() or ParameterAt() dangle afterwards, and callers must
// not delete those objects themselves because the tree would delete them again.
BParameterWeb::~BParameterWeb()
{
    for (BParameterGroup* group : fGroups)
        delete group;
}

// Makes a deep copy that the caller owns. Order is kept at every level, so a flat index finds the
// matching parameter in both webs until one of them changes.
BParameterWeb* BParameterWeb::Clone() const
{
    BParameterWeb* copy = new BParameterWeb;
    copy->fNode = fNode;
    // The new web is passed down so that Web() on every copied group and parameter names the copy,
    // not the original, which may be destroyed first.
    for (const BParameterGroup* group : fGroups)
        copy->fGroups.push_back(group->mClone(copy));
    return copy;
}

media_node BParameterWeb::Node()
{
    return fNode;
}

void BParameterWeb::_SetNode(const media_node& node)
{
    fNode = node;
}

// Names are not checked for duplicates, so two calls with the same name give two separate groups.
// The returned pointer stays owned by the web.
BParameterGroup* BParameterWeb::MakeGroup(const char* name)
{
    BParameterGroup* group = new BParameterGroup(this, name);
    fGroups.push_back(group);
    return group;
}

int32 BParameterWeb::CountGroups()
{
    return (int32)fGroups.size();
}

BParameterGroup* BParameterWeb::GroupAt(int32 index)
{
    // The sign is tested before the index reaches the vector. With two groups, 0 and 1 are valid,
    // while -1 and 2 give null.
    return index >= 0 && index < (int32)fGroups.size() ? fGroups[index] : nullptr;
}

namespace {

// Depth first: a group's own parameters, then each subgroup in turn.
void CollectGroup(BParameterGroup* group, std::vector<BParameter*>& out)
{
    for (int32 i = 0; i < group->CountParameters(); i++)
        out.push_back(group->ParameterAt(i));
    for (int32 i = 0; i < group->CountGroups(); i++)
        CollectGroup(group->GroupAt(i), out);
}

}  // namespace

// Appends to the list without clearing it. If the first top group holds A and B plus a subgroup
// holding C, and the second holds D, the order is A, B, C, D, so index 2 is C.
void BParameterWeb::mCollect(std::vector<BParameter*>& out) const
{
    for (BParameterGroup* group : fGroups)
        CollectGroup(group, out);
}

// The flat list is rebuilt on each call, as it is in ParameterAt(), so looping over all parameters
// by index walks the tree once per step.
int32 BParameterWeb::CountParameters()
{
    std::vector<BParameter*> all;
    mCollect(all);
    return (int32)all.size();
}

// The index counts across all groups and is not a parameter ID. Adding a parameter to an early
// group shifts the index of everything collected after it.
BParameter* BParameterWeb::ParameterAt(int32 index)
{
    std::vector<BParameter*> all;
    mCollect(all);
    return index >= 0 && index < (int32)all.size() ? all[index] : nullptr;
}

// ---------------------------------------------------------------- BParameterGroup

BParameterGroup::BParameterGroup(BParameterWeb* web, const char* name)
    : fWeb(web), fName(Text(name)), fFlags(0)
{
}

BParameterGroup::~BParameterGroup()
{
    for (BParameter* parameter : fParameters)
        delete parameter;
    for (BParameterGroup* group : fGroups)
        delete group;
}

// Recurses with the same web throughout, while each parameter is given its new group and takes its
// web from that group. The caller must store the result, because this does not add it to the web.
BParameterGroup* BParameterGroup::mClone(BParameterWeb* web) const
{
    BParameterGroup* copy = new BParameterGroup(web, fName.c_str());
    copy->fFlags = fFlags;
    // Each parameter clones itself, so the copy keeps its concrete class and the fields that only
    // that class has.
    for (const BParameter* parameter : fParameters)
        copy->fParameters.push_back(parameter->mClone(copy));
    for (const BParameterGroup* group : fGroups)
        copy->fGroups.push_back(group->mClone(web));
    return copy;
}

BParameterWeb* BParameterGroup::Web() const
{
    return fWeb;
}

const char* BParameterGroup::Name() const
{
    return fName.c_str();
}

void BParameterGroup::SetFlags(uint32 flags)
{
    fFlags = flags;
}

uint32 BParameterGroup::Flags() const
{
    return fFlags;
}

// The ID is stored without checking whether another parameter already uses it. The group keeps
// ownership of the returned object.
BNullParameter* BParameterGroup::MakeNullParameter(int32 id, media_type mediaType, const char* name,
                                                   const char* kind)
{
    BNullParameter* parameter = new BNullParameter(id, mediaType, fWeb, name, kind);
    // The constructor leaves the group null, so it has to be set here for Group() to work.
    parameter->fGroup = this;
    fParameters.push_back(parameter);
    return parameter;
}

// The range and step are stored as given, with no check that minimum lies below maximum.
BContinuousParameter* BParameterGroup::MakeContinuousParameter(int32 id, media_type mediaType,
                                                               const char* name, const char* kind,
                                                               const char* unit, float minimum,
                                                               float maximum, float stepping)
{
    BContinuousParameter* parameter = new BContinuousParameter(id, mediaType, fWeb, name, kind, unit,
                                                               minimum, maximum, stepping);
    parameter->fGroup = this;
    fParameters.push_back(parameter);
    return parameter;
}

BDiscreteParameter* BParameterGroup::MakeDiscreteParameter(int32 id, media_type mediaType,
                                                           const char* name, const char* kind)
{
    BDiscreteParameter* parameter = new BDiscreteParameter(id, mediaType, fWeb, name, kind);
    parameter->fGroup = this;
    fParameters.push_back(parameter);
    return parameter;
}

// A subgroup shares the web pointer but is listed only in its parent, so the web's CountGroups()
// does not include it, though its parameters do appear in the web's flat list.
BParameterGroup* BParameterGroup::MakeGroup(const char* name)
{
    BParameterGroup* group = new BParameterGroup(fWeb, name);
    fGroups.push_back(group);
    return group;
}

int32 BParameterGroup::CountParameters()
{
    return (int32)fParameters.size();
}

// Covers only parameters held directly by this group, unlike the web's version, which also
// descends into subgroups.
BParameter* BParameterGroup::ParameterAt(int32 index)
{
    return index >= 0 && index < (int32)fParameters.size() ? fParameters[index] : nullptr;
}

int32 BParameterGroup::CountGroups()
{
    return (int32)fGroups.size();
}

BParameterGroup* BParameterGroup::GroupAt(int32 index)
{
    return index >= 0 && index < (int32)fGroups.size() ? fGroups[index] : nullptr;
}

// ---------------------------------------------------------------- BParameter

BParameter::BParameter(int32 id, media_type mediaType, media_parameter_type type, BParameterWeb* web,
                       const char* name, const char* kind, const char* unit)
    : fID(id), fMediaType(mediaType), fType(type), fWeb(web), fGroup(nullptr), fName(Text(name)),
      fKind(Text(kind)), fUnit(Text(unit)), fFlags(0), fChannels(1)
{
}

BParameter::~BParameter() {}

BParameter::media_parameter_type BParameter::Type() const
{
    return fType;
}

BParameterWeb* BParameter::Web() const
{
    return fWeb;
}

BParameterGroup* BParameter::Group() const
{
    return fGroup;
}

const char* BParameter::Name() const
{
    return fName.c_str();
}

const char* BParameter::Kind() const
{
    return fKind.c_str();
}

const char* BParameter::Unit() const
{
    return fUnit.c_str();
}

int32 BParameter::ID() const
{
    return fID;
}

media_type BParameter::MediaType() const
{
    return fMediaType;
}

uint32 BParameter::Flags() const
{
    return fFlags;
}

void BParameter::SetFlags(uint32 flags)
{
    fFlags = flags;
}

int32 BParameter::CountChannels()
{
    return fChannels;
}

// Replaces the initial count of 1 with no range check.
void BParameter::SetChannelCount(int32 count)
{
    fChannels = count;
}

// ---------------------------------------------------------------- BContinuousParameter

BContinuousParameter::BContinuousParameter(int32 id, media_type mediaType, BParameterWeb* web,
                                           const char* name, const char* kind, const char* unit,
                                           float minimum, float maximum, float step)
    : BParameter(id, mediaType, B_CONTINUOUS_PARAMETER, web, name, kind, unit), fMinimum(minimum),
      fMaximum(maximum), fStepping(step), fResponse(B_LINEAR), fFactor(1.0f), fOffset(0.0f)
{
}

BParameter* BContinuousParameter::mClone(BParameterGroup* group) const
{
    BContinuousParameter* copy = new BContinuousParameter(fID, fMediaType, group->Web(),
                                                          fName.c_str(), fKind.c_str(), fUnit.c_str(),
                                                          fMinimum, fMaximum, fStepping);
    // The constructor sets these fields to defaults, so each must be carried over by hand. A field
    // added to the class needs a line here too, or clones will silently lose it.
    copy->fGroup = group;
    copy->fFlags = fFlags;
    copy->fChannels = fChannels;
    copy->fResponse = fResponse;
    copy->fFactor = fFactor;
    copy->fOffset = fOffset;
    return copy;
}

float BContinuousParameter::MinValue() const
{
    return fMinimum;
}

float BContinuousParameter::MaxValue() const
{
    return fMaximum;
}

float BContinuousParameter::ValueStep() const
{
    return fStepping;
}

// The response is only recorded for GetResponse() to report; MinValue(), MaxValue() and
// ValueStep() are unaffected by it.
void BContinuousParameter::SetResponse(int resp, float factor, float offset)
{
    fResponse = resp;
    fFactor = factor;
    fOffset = offset;
}

void BContinuousParameter::GetResponse(int* resp, float* factor, float* offset) const
{
    // Callers may pass null for any value they do not need.
    if (resp)
        *resp = fResponse;
    if (factor)
        *factor = fFactor;
    if (offset)
        *offset = fOffset;
}

// ---------------------------------------------------------------- BDiscreteParameter

BDiscreteParameter::BDiscreteParameter(int32 id, media_type mediaType, BParameterWeb* web,
                                       const char* name, const char* kind)
    : BParameter(id, mediaType, B_DISCRETE_PARAMETER, web, name, kind, nullptr)
{
}

BParameter* BDiscreteParameter::mClone(BParameterGroup* group) const
{
    BDiscreteParameter* copy = new BDiscreteParameter(fID, fMediaType, group->Web(), fName.c_str(),
                                                      fKind.c_str());
    copy->fGroup = group;
    copy->fFlags = fFlags;
    copy->fChannels = fChannels;
    // The item list is copied by value, so later AddItem() or MakeEmpty() calls on one parameter
    // leave the other unchanged.
    copy->fItems = fItems;
    return copy;
}

int32 BDiscreteParameter::CountItems() const
{
    return (int32)fItems.size();
}

// The pointer refers to text inside the item list, so do not hold it across AddItem() or
// MakeEmpty().
const char* BDiscreteParameter::ItemNameAt(int32 index) const
{
    return index >= 0 && index < (int32)fItems.size() ? fItems[index].second.c_str() : nullptr;
}

// Zero is returned for a bad index but can also be a real value. With items of values 0 and 5,
// index 0 and index 2 both give 0, so check against CountItems() first.
int32 BDiscreteParameter::ItemValueAt(int32 index) const
{
    return index >= 0 && index < (int32)fItems.size() ? fItems[index].first : 0;
}

// Duplicate values and names are kept as separate items in the order added, and a null name
// becomes empty text.
status_t BDiscreteParameter::AddItem(int32 value, const char* name)
{
    fItems.emplace_back(value, Text(name));
    return B_OK;
}

// A web records no connections between its parameters, so there are no
// inputs or outputs to list items from.
status_t BDiscreteParameter::MakeItemsFromInputs()
{
    // Existing items are left as they were when this fails.
    return B_ERROR;
}

status_t BDiscreteParameter::MakeItemsFromOutputs()
{
    return B_ERROR;
}

void BDiscreteParameter::MakeEmpty()
{
    fItems.clear();
}

// ---------------------------------------------------------------- BNullParameter

BNullParameter::BNullParameter(int32 id, media_type mediaType, BParameterWeb* web, const char* name,
                               const char* kind)
    : BParameter(id, mediaType, B_NULL_PARAMETER, web, name, kind, nullptr)
{
}

// Has no fields of its own to carry over, only the shared ones that the constructor does not take.
BParameter* BNullParameter::mClone(BParameterGroup* group) const
{
    BNullParameter* copy = new BNullParameter(fID, fMediaType, group->Web(), fName.c_str(),
                                              fKind.c_str());
    copy->fGroup = group;
    copy->fFlags = fFlags;
    copy->fChannels = fChannels;
    return copy;
}
