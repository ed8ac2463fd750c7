// Parameter webs: groups of parameters a controllable node describes itself
// with. The web owns its groups and parameters; a node owns its web once set.
// No locking: every call of these classes runs on the thread that owns the
// web (the node's control thread once the web is set; a Clone may then
// travel to another thread and belongs to it).
#pragma once

#include "MediaDefs.h"

#include <string>
#include <vector>

class BParameterGroup;
class BParameter;
class BContinuousParameter;
class BDiscreteParameter;
class BNullParameter;

// Parameter kinds (the strings are what stored webs and peers compare).
extern B_EXPORT const char* const B_GENERIC;
extern B_EXPORT const char* const B_MASTER_GAIN;
extern B_EXPORT const char* const B_GAIN;
extern B_EXPORT const char* const B_BALANCE;
extern B_EXPORT const char* const B_FREQUENCY;
extern B_EXPORT const char* const B_LEVEL;
extern B_EXPORT const char* const B_MUTE;
extern B_EXPORT const char* const B_ENABLE;
extern B_EXPORT const char* const B_INPUT_MUX;
extern B_EXPORT const char* const B_OUTPUT_MUX;
extern B_EXPORT const char* const B_TUNER_CHANNEL;
extern B_EXPORT const char* const B_RECSTATE;
extern B_EXPORT const char* const B_SHUTTLE_SPEED;
extern B_EXPORT const char* const B_RESOLUTION;
extern B_EXPORT const char* const B_WEB_PHYSICAL_INPUT;
extern B_EXPORT const char* const B_WEB_PHYSICAL_OUTPUT;

class B_EXPORT BParameterWeb {
public:
    BParameterWeb();
    ~BParameterWeb();
    // Deep copy (used to hand a node's web to another thread).
    BParameterWeb* Clone() const;

    media_node Node();
    void _SetNode(const media_node& node);

    BParameterGroup* MakeGroup(const char* name);
    int32 CountGroups();
    BParameterGroup* GroupAt(int32 index);
    // Every parameter of every group, depth first: a group's own parameters,
    // then its subgroups, each in creation order.
    int32 CountParameters();
    BParameter* ParameterAt(int32 index);

private:
    friend class BParameterGroup;
    BParameterWeb(const BParameterWeb&) = delete;
    BParameterWeb& operator=(const BParameterWeb&) = delete;
    void mCollect(std::vector<BParameter*>& out) const;

    std::vector<BParameterGroup*> fGroups;
    media_node fNode;
};

class B_EXPORT BParameterGroup {
public:
    ~BParameterGroup();

    BParameterWeb* Web() const;
    const char* Name() const;
    void SetFlags(uint32 flags);
    uint32 Flags() const;

    BNullParameter* MakeNullParameter(int32 id, media_type mediaType, const char* name, const char* kind);
    BContinuousParameter* MakeContinuousParameter(int32 id, media_type mediaType, const char* name,
                                                  const char* kind, const char* unit, float minimum,
                                                  float maximum, float stepping);
    BDiscreteParameter* MakeDiscreteParameter(int32 id, media_type mediaType, const char* name,
                                              const char* kind);
    BParameterGroup* MakeGroup(const char* name);

    int32 CountParameters();
    BParameter* ParameterAt(int32 index);
    int32 CountGroups();
    BParameterGroup* GroupAt(int32 index);

private:
    friend class BParameterWeb;
    BParameterGroup(BParameterWeb* web, const char* name);
    BParameterGroup* mClone(BParameterWeb* web) const;

    BParameterWeb* fWeb;
    std::string fName;
    uint32 fFlags;
    std::vector<BParameter*> fParameters;
    std::vector<BParameterGroup*> fGroups;
};

class B_EXPORT BParameter {
public:
    enum media_parameter_type {
        B_NULL_PARAMETER,
        B_DISCRETE_PARAMETER,
        B_CONTINUOUS_PARAMETER,
    };

    virtual ~BParameter();

    media_parameter_type Type() const;
    BParameterWeb* Web() const;
    BParameterGroup* Group() const;
    const char* Name() const;
    const char* Kind() const;
    const char* Unit() const;
    int32 ID() const;
    media_type MediaType() const;
    uint32 Flags() const;
    void SetFlags(uint32 flags);

    int32 CountChannels();  // 1 unless set
    void SetChannelCount(int32 count);

protected:
    BParameter(int32 id, media_type mediaType, media_parameter_type type, BParameterWeb* web,
               const char* name, const char* kind, const char* unit);
    virtual BParameter* mClone(BParameterGroup* group) const = 0;
    friend class BParameterGroup;

    int32 fID;
    media_type fMediaType;
    media_parameter_type fType;
    BParameterWeb* fWeb;
    BParameterGroup* fGroup;
    std::string fName;
    std::string fKind;
    std::string fUnit;
    uint32 fFlags;
    int32 fChannels;
};

class B_EXPORT BContinuousParameter : public BParameter {
public:
    enum response {
        B_UNKNOWN = 0,
        B_LINEAR,
        B_POLYNOMIAL,
        B_EXPONENTIAL,
        B_LOGARITHMIC,
    };

    float MinValue() const;
    float MaxValue() const;
    float ValueStep() const;
    // Stored as given; B_LINEAR, 1, 0 unless set.
    void SetResponse(int resp, float factor, float offset);
    void GetResponse(int* resp, float* factor, float* offset) const;

private:
    friend class BParameterGroup;
    BContinuousParameter(int32 id, media_type mediaType, BParameterWeb* web, const char* name,
                         const char* kind, const char* unit, float minimum, float maximum, float step);
    BParameter* mClone(BParameterGroup* group) const override;

    float fMinimum;
    float fMaximum;
    float fStepping;
    int fResponse;
    float fFactor;
    float fOffset;
};

class B_EXPORT BDiscreteParameter : public BParameter {
public:
    int32 CountItems() const;
    const char* ItemNameAt(int32 index) const;
    int32 ItemValueAt(int32 index) const;
    status_t AddItem(int32 value, const char* name);
    // B_ERROR: a web records no connections to list items from.
    status_t MakeItemsFromInputs();
    status_t MakeItemsFromOutputs();
    void MakeEmpty();

private:
    friend class BParameterGroup;
    BDiscreteParameter(int32 id, media_type mediaType, BParameterWeb* web, const char* name,
                       const char* kind);
    BParameter* mClone(BParameterGroup* group) const override;

    std::vector<std::pair<int32, std::string>> fItems;
};

class B_EXPORT BNullParameter : public BParameter {
private:
    friend class BParameterGroup;
    BNullParameter(int32 id, media_type mediaType, BParameterWeb* web, const char* name, const char* kind);
    BParameter* mClone(BParameterGroup* group) const override;
};
