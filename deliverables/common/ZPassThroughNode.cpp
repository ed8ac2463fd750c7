/*
 * Every buffer that reaches Filter leaves it exactly once, sent downstream or recycled, through
 * the single input and output that the constructor builds with the same media type.
 */
#include "ZPassThroughNode.h"

#include <stdio.h>
#include <string.h>

ZPassThroughNode::ZPassThroughNode(const char* name, media_type type, const char* inputName,
                                   const char* outputName, BMediaAddOn* addOn)
    : BMediaNode(name),
      ZMediaFilter(name, type, type, addOn)
{
    inputCount = 1;
    inputs = new ZMediaInput*[1];
    inputs[0] = new ZMediaInput(inputName, type, NULL);
    outputCount = 1;
    outputs = new ZMediaOutput*[1];
    outputs[0] = new ZMediaOutput(outputName, type, 0, NULL);
}

ZPassThroughNode::~ZPassThroughNode()
{
}

bool ZPassThroughNode::Filter(BBuffer* buffer, int32 input)
{
    ZMediaOutput* output = outputs[0];
    if (output == NULL || !output->connected) {
        buffer->Recycle();
        return true;
    }
    status_t status = SendBuffer(buffer, output->source, output->destination);
    // A failed send leaves the buffer with this node, so it must be recycled here or its buffer
    // group would be one short for good.
    if (status != B_OK) {
        printf("Buffer not sent! (%s)\n", strerror(status));
        buffer->Recycle();
    }
    return true;
}
