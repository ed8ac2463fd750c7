// A media add-on written against the platform classes alone: one flavor, a
// pass-through filter node. The runtime tests load it from its file.
#include "TestNodes.h"

#include <MediaAddOn.h>

namespace {

// Offers a host one flavor. The exported factory makes the add-on, GetFlavorAt hands out a pointer
// to the static flavor record, and InstantiateNodeFor makes a new filter node from the record's
// name. gFormat stands before gFlavor because the record keeps its address for both input and
// output.
media_format gFormat = rt::AudioFormat();

flavor_info gFlavor = [] {
    flavor_info info{};
    info.name = const_cast<char*>("PassThrough");
    info.info = const_cast<char*>("Passes every buffer on");
    info.kinds = B_BUFFER_PRODUCER | B_BUFFER_CONSUMER;
    info.internal_id = 0;
    info.possible_count = 0;
    info.in_format_count = 1;
    info.in_formats = &gFormat;
    info.out_format_count = 1;
    info.out_formats = &gFormat;
    return info;
}();

class PassThroughAddOn : public BMediaAddOn {
public:
    explicit PassThroughAddOn(image_id image) : BMediaAddOn(image) {}

    int32 CountFlavors() override { return 1; }
    status_t GetFlavorAt(int32 n, const flavor_info** outInfo) override
    {
        // Index 0 is the one flavor; for other values outInfo stays untouched.
        if (n != 0)
            return B_BAD_INDEX;
        *outInfo = &gFlavor;
        return B_OK;
    }
    BMediaNode* InstantiateNodeFor(const flavor_info* info, BMessage* config, status_t* outError) override
    {
        *outError = B_OK;
        return new rt::TestFilter(info->name);
    }
};

}  // namespace

// C linkage keeps the name unmangled, so a host can look it up in the loaded file.
extern "C" __attribute__((visibility("default"))) BMediaAddOn* make_media_addon(image_id image)
{
    return new PassThroughAddOn(image);
}
