// The add-on class shared by the five deliverables. Each deliverable
// defines ZThisDeliverable with its node class, texts and format record.
#pragma once

#include "ZMediaBuild.h"

#include <MediaAddOn.h>
#include <MediaNode.h>

struct ZDeliverableInfo {
    const char* flavorName;   // also the node name
    const char* infoText;     // descriptive part, " -- ", credit line
    media_type formatType;    // B_MEDIA_RAW_AUDIO or B_MEDIA_NO_TYPE
    bool rawAudioWildcard;    // copy media_raw_audio_format::wildcard into the record
    BMediaNode* (*makeNode)(const char* name, BMediaAddOn* addOn);
};

// Supplied by the deliverable that links the framework.
extern const ZDeliverableInfo ZThisDeliverable;

class ZMediaAddOn : public BMediaAddOn {
public:
    // Any thread, all of them: the host calls the add-on from its own
    // threads, and the add-on keeps no state to guard.
    explicit ZMediaAddOn(image_id image);
    virtual ~ZMediaAddOn();

    virtual status_t InitCheck(const char** failureText);
    virtual int32 CountFlavors();
    virtual status_t GetFlavorAt(int32 n, const flavor_info** info);
    virtual BMediaNode* InstantiateNodeFor(const flavor_info* info, BMessage* config, status_t* error);
    virtual status_t GetConfigurationFor(BMediaNode* node, BMessage* message);
    virtual bool WantsAutoStart();
    virtual status_t AutoStart(int32 index, BMediaNode** node, int32* internalId, bool* hasMore);
};

// Loading thread: the host's first call after opening the file.
extern "C" __attribute__((visibility("default"))) BMediaAddOn* make_media_addon(image_id image);
