// Add-ons that are broken on purpose, one fault each (chosen by ZBROKEN_*),
// built only for the tests of the add-on registry. Each fault is one that
// a real add-on has been seen to have: its code runs while it loads, in a
// static constructor or in its entry, and there it may crash, abort,
// block, exit or throw; or it answers with counts and records that lie.
#include "MediaAddOn.h"

#include <signal.h>
#include <stdio.h>
#include <stdexcept>
#include <stdlib.h>
#include <unistd.h>

namespace {

enum class Fault { kCrash, kAbort, kBlock, kExit };

[[maybe_unused]] void Commit(Fault fault)
{
    switch (fault) {
        case Fault::kCrash:
            raise(SIGSEGV);
            break;
        case Fault::kAbort:
            abort();
        case Fault::kBlock:
            while (true)
                pause();
        case Fault::kExit:
            // The process ends as if all went well: only what it did not
            // say tells that it failed.
            exit(0);
    }
}

#if defined(ZBROKEN_STATIC_CRASH) || defined(ZBROKEN_STATIC_ABORT) || defined(ZBROKEN_STATIC_BLOCK) || \
    defined(ZBROKEN_STATIC_EXIT)
struct AtLoad {
    AtLoad()
    {
#if defined(ZBROKEN_STATIC_CRASH)
        Commit(Fault::kCrash);
#elif defined(ZBROKEN_STATIC_ABORT)
        Commit(Fault::kAbort);
#elif defined(ZBROKEN_STATIC_BLOCK)
        Commit(Fault::kBlock);
#else
        Commit(Fault::kExit);
#endif
    }
};
AtLoad atLoad;
#endif

#if defined(ZBROKEN_LOAD_MARK)
// Not broken: it says when its file is loaded, by appending to the file
// that ZMEDIA_TEST_LOAD_MARK names.
struct MarkLoad {
    MarkLoad()
    {
        const char* path = getenv("ZMEDIA_TEST_LOAD_MARK");
        if (path == nullptr)
            return;
        FILE* file = fopen(path, "a");
        if (file != nullptr) {
            fprintf(file, "%d\n", int(getpid()));
            fclose(file);
        }
    }
};
MarkLoad markLoad;
#endif

media_format gFormat;

flavor_info MakeFlavor(char* name)
{
    flavor_info flavor = {};
    flavor.name = name;
    flavor.info = const_cast<char*>("a broken add-on for the tests");
    flavor.kinds = B_BUFFER_PRODUCER | B_BUFFER_CONSUMER;
    flavor.in_format_count = 1;
    flavor.in_formats = &gFormat;
    flavor.out_format_count = 1;
    flavor.out_formats = &gFormat;
    return flavor;
}

char gName[] = ZBROKEN_NAME;
flavor_info gFlavor = MakeFlavor(gName);
flavor_info gUnnamed = MakeFlavor(nullptr);

class BrokenAddOn : public BMediaAddOn {
public:
    explicit BrokenAddOn(image_id image) : BMediaAddOn(image) {}

    int32 CountFlavors() override
    {
#if defined(ZBROKEN_HUGE_COUNT)
        return INT32_MAX;
#elif defined(ZBROKEN_LIAR)
        return 2;
#else
        return 1;
#endif
    }

    status_t GetFlavorAt(int32 n, const flavor_info** info) override
    {
#if defined(ZBROKEN_HUGE_COUNT)
        // Every index answers: walking the count takes for ever.
        *info = &gFlavor;
        return B_OK;
#else
        if (n != 0)
            return B_ERROR;
#if defined(ZBROKEN_NULL_NAME)
        *info = &gUnnamed;
#else
        *info = &gFlavor;
#endif
        return B_OK;
#endif
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) BMediaAddOn* make_media_addon(image_id image)
{
#if defined(ZBROKEN_ENTRY_CRASH)
    Commit(Fault::kCrash);
#elif defined(ZBROKEN_ENTRY_ABORT)
    Commit(Fault::kAbort);
#elif defined(ZBROKEN_ENTRY_BLOCK)
    Commit(Fault::kBlock);
#elif defined(ZBROKEN_ENTRY_EXIT)
    Commit(Fault::kExit);
#elif defined(ZBROKEN_ENTRY_THROW)
    throw std::runtime_error("the broken add-on's entry gave up");
#endif
    return new BrokenAddOn(image);
}
