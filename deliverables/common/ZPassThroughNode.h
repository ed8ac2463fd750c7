// Stand-in node for deliverables whose real node class is not written yet:
// one input and one output named as the real node's, every buffer forwarded
// unchanged to output 0 when it is connected, otherwise recycled. No
// parameters. Replaced by the real node class in each deliverable.
#pragma once

#include "ZMediaFilter.h"

class ZPassThroughNode : public ZMediaFilter {
public:
    // Creating thread.
    ZPassThroughNode(const char* name, media_type type, const char* inputName, const char* outputName,
                     BMediaAddOn* addOn);
    virtual ~ZPassThroughNode();

    // Control thread.
    virtual bool Filter(BBuffer* buffer, int32 input);
};
