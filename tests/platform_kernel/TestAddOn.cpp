// A minimal add-on file for the loader tests: three flavors, no nodes.

#include "MediaAddOn.h"

namespace {

char kNames[3][16] = {"First", "Second", "Third"};
char kInfo[] = "loader test flavor";

// Fills its flavors once in the constructor. GetFlavorAt hands out pointers into the member array,
// so they are valid only while the add-on lives, and a bad index leaves the output unset.
class TestAddOn : public BMediaAddOn {
public:
    explicit TestAddOn(image_id image) : BMediaAddOn(image)
    {
        for (int i = 0; i < 3; i++) {
            fFlavors[i] = flavor_info();
            fFlavors[i].name = kNames[i];
            fFlavors[i].info = kInfo;
            fFlavors[i].internal_id = i;
            fFlavors[i].possible_count = 1;
        }
    }
    int32 CountFlavors() override { return 3; }
    status_t GetFlavorAt(int32 n, const flavor_info** outInfo) override
    {
        if (n < 0 || n >= 3)
            return B_BAD_INDEX;
        *outInfo = &fFlavors[n];
        return B_OK;
    }

private:
    flavor_info fFlavors[3];
};

}  // namespace

// C linkage keeps the name unmangled, so a loader can look it up as written.
extern "C" __attribute__((visibility("default"))) BMediaAddOn* make_media_addon(image_id image)
{
    return new TestAddOn(image);
}
