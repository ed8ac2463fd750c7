// The five deliverable files, each loaded with the platform's loader: the
// flavor it offers, its refusals, and the node it creates.
#include "ZFakeHost.h"

#include <Message.h>
#include <MediaAddOn.h>
#include <MediaNode.h>
#include <MediaRoster.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// What one add-on file must offer. formatType is what the flavor advertises, endpointType what the
// created node's input and output carry, and the two can differ: the sonogram's flavor lists raw
// audio while its endpoints use ZFrequencyMediaType.
struct ZDeliverableRow {
    const char* file;
    const char* flavorName;
    const char* description;  // the info text before " -- "
    media_type formatType;
    const char* inputName;
    const char* outputName;
    media_type endpointType;
};

const ZDeliverableRow kDeliverables[] = {
    {"ZSonogram", "ZSonogram", "Sonogram", B_MEDIA_RAW_AUDIO, "FrequencyIn", "FrequencyOut", ZFrequencyMediaType},
    {"ZSpectrogram", "ZSpectrogram", "Frequency Spectrogram", B_MEDIA_RAW_AUDIO, "FrequencyIn", "FrequencyOut",
     ZFrequencyMediaType},
    {"ZOffset", "ZOffset", "Audio DC Offset", B_MEDIA_RAW_AUDIO, "AudioIn", "AudioOut", B_MEDIA_RAW_AUDIO},
    {"ZRDC", "ZRDC", "Recording Device Compensator (Adjusts Latency)", B_MEDIA_NO_TYPE, "In", "Out",
     B_MEDIA_NO_TYPE},
    {"ZAmplifier", "ZAmplifier", "Audio Amplifier", B_MEDIA_RAW_AUDIO, "AudioIn", "AudioOut", B_MEDIA_RAW_AUDIO},
};

// A loaded add-on file, unloaded at the end of the test.
class ZLoadedAddOn {
public:
    // Only records the outcome, because GoogleTest's ASSERT macros cannot be used in a
    // constructor; each test asserts on status itself. The error buffer starts empty, so errorText
    // is a valid string even if the loader writes nothing.
    explicit ZLoadedAddOn(const char* file)
    {
        std::string path = std::string(ZMEDIA_TEST_ADDON_DIR) + "/" + file;
        char error[512] = "";
        status = load_media_addon(path.c_str(), &addOn, &image, error, sizeof(error));
        errorText = error;
    }

    ~ZLoadedAddOn()
    {
        // The object goes first, since its destructor is code inside the image, and unloading
        // before that would leave the call pointing at unmapped memory. After a failed load,
        // deleting NULL does nothing and an image of -1 skips the unload. Use one holder per load,
        // as a copy would delete and unload twice.
        delete addOn;
        if (image >= 0)
            unload_add_on(image);
    }

    status_t status = B_ERROR;
    std::string errorText;
    BMediaAddOn* addOn = NULL;
    image_id image = -1;
};

class ZDeliverableTest : public testing::TestWithParam<ZDeliverableRow> {};

}  // namespace

TEST_P(ZDeliverableTest, OffersOneFlavorWithOneSharedFormatRecord)
{
    const ZDeliverableRow& row = GetParam();
    ZLoadedAddOn loaded(row.file);
    // Must stop the test, not merely note the failure, because everything below calls through the
    // loaded object.
    ASSERT_EQ(loaded.status, B_OK) << loaded.errorText;
    BMediaAddOn* addOn = loaded.addOn;
    ASSERT_NE(addOn, nullptr);

    const char* failure = NULL;
    EXPECT_EQ(addOn->InitCheck(&failure), B_OK);
    EXPECT_STREQ(failure, "No error I would know of, sorry.");
    // Null out-pointers: the status without the text, a refusal for the flavor.
    EXPECT_EQ(addOn->InitCheck(NULL), B_OK);
    EXPECT_EQ(addOn->GetFlavorAt(0, NULL), B_BAD_VALUE);
    EXPECT_EQ(addOn->CountFlavors(), 1);

    // A marker address that is compared but never dereferenced. If a refused call wrote anything,
    // even NULL, the pointer would differ. With one flavor, index 1 is the first past the end.
    const flavor_info* untouched = (const flavor_info*)0x1;
    for (int32 n : {1, -1, 2}) {
        const flavor_info* info = untouched;
        EXPECT_EQ(addOn->GetFlavorAt(n, &info), B_ERROR) << n;
        EXPECT_EQ(info, untouched);
    }

    const flavor_info* info = NULL;
    ASSERT_EQ(addOn->GetFlavorAt(0, &info), B_OK);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->name, row.flavorName);
    std::string text = info->info;
    // Only the lead is fixed, for example "Sonogram -- ", 12 characters. The text behind it may
    // change freely as long as there is some.
    std::string lead = std::string(row.description) + " -- ";
    EXPECT_EQ(text.compare(0, lead.size(), lead), 0) << text;
    EXPECT_GT(text.size(), lead.size()) << "a credit line follows";
    EXPECT_EQ(info->kinds, (uint64)(B_BUFFER_PRODUCER | B_BUFFER_CONSUMER));
    // The literal repeats the check without the constants, so it pins the numeric value of the two
    // flags combined.
    EXPECT_EQ(info->kinds, 3u);
    EXPECT_EQ(info->flavor_flags, 0u);
    EXPECT_EQ(info->internal_id, 0);
    EXPECT_EQ(info->possible_count, 0);
    EXPECT_EQ(info->in_format_count, 1);
    EXPECT_EQ(info->in_format_flags, 0u);
    EXPECT_EQ(info->out_format_count, 1);
    EXPECT_EQ(info->out_format_flags, 0u);
    for (uint32 word : info->_reserved_)
        EXPECT_EQ(word, 0u);
    ASSERT_NE(info->in_formats, nullptr);
    EXPECT_EQ(info->in_formats, info->out_formats) << "one record serves both lists";

    // The record: its type, the wildcard audio part for raw audio, and
    // nothing else.
    media_format expected;
    // Begins as a default-constructed record, and the audio part is set only for raw audio. The
    // byte comparison then also covers the space outside the fields in use, so the add-on's record
    // has to be built the same way.
    expected.type = row.formatType;
    if (row.formatType == B_MEDIA_RAW_AUDIO) {
        media_raw_audio_format& raw = expected.u.raw_audio;
        raw = media_raw_audio_format::wildcard;
    }
    EXPECT_EQ(info->in_formats->type, row.formatType);
    EXPECT_EQ(memcmp(info->in_formats, &expected, sizeof(expected)), 0);
    if (row.formatType == B_MEDIA_RAW_AUDIO) {
        const media_raw_audio_format& raw = info->in_formats->u.raw_audio;
        EXPECT_TRUE(raw == media_raw_audio_format::wildcard);
    }

    // Asked again, the same record, still valid.
    const flavor_info* again = NULL;
    ASSERT_EQ(addOn->GetFlavorAt(0, &again), B_OK);
    EXPECT_EQ(again, info);
    EXPECT_STREQ(again->name, row.flavorName);

    EXPECT_FALSE(addOn->WantsAutoStart());
    // Arbitrary markers in all three out-parameters. AutoStart must fail and leave each as it was,
    // so a caller cannot mistake old contents for a node.
    BMediaNode* node = (BMediaNode*)0x2;
    int32 internalId = 77;
    bool hasMore = true;
    EXPECT_EQ(addOn->AutoStart(0, &node, &internalId, &hasMore), B_ERROR);
    EXPECT_EQ(node, (BMediaNode*)0x2);
    EXPECT_EQ(internalId, 77);
    EXPECT_TRUE(hasMore);
}

TEST_P(ZDeliverableTest, CreatesANodeNamedAfterTheFlavorThatCannotBeSaved)
{
    const ZDeliverableRow& row = GetParam();
    ZLoadedAddOn loaded(row.file);
    ASSERT_EQ(loaded.status, B_OK) << loaded.errorText;
    const flavor_info* info = NULL;
    ASSERT_EQ(loaded.addOn->GetFlavorAt(0, &info), B_OK);

    // A value that no status constant here uses, so it shows whether the call writes to it.
    // Success is therefore read from the returned node, not from this variable.
    status_t error = 12345;
    BMessage config;
    config.AddString("ignored", "yes");
    BMediaNode* node = loaded.addOn->InstantiateNodeFor(info, &config, &error);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(error, 12345) << "the error variable is not written";
    EXPECT_STREQ(node->Name(), row.flavorName);
    EXPECT_STREQ(node->Name(), info->name);
    // Not registered yet, so no control thread shares the node.
    int32 internalId = 55;
    // Asked before registration, the node names no add-on and leaves the id at 55, although an
    // add-on created it.
    EXPECT_EQ(node->AddOn(&internalId), nullptr);
    EXPECT_EQ(internalId, 55);

    BMessage message;
    // The call fails and still fills the message: one field with the explanation, and nothing
    // else.
    EXPECT_EQ(loaded.addOn->GetConfigurationFor(node, &message), B_ERROR);
    const char* text = NULL;
    ASSERT_EQ(message.FindString("message", &text), B_OK);
    EXPECT_STREQ(text, "Node not properly saved, sorry.");
    EXPECT_EQ(message.CountNames(B_ANY_TYPE), 1);

    // Registered, it lists its endpoints under their names.
    BMediaRoster* roster = BMediaRoster::Roster();
    ASSERT_EQ(roster->RegisterNode(node), B_OK);
    media_node registered = node->Node();
    // Room for four where one is expected, so a surplus endpoint would raise the count instead of
    // being cut off by the array.
    media_input inputs[4];
    media_output outputs[4];
    int32 inputCount = 0;
    int32 outputCount = 0;
    // Captures what is printed during the two queries, and finishes before the checks so that
    // their own messages are not swallowed.
    ZCapturedStdout quiet;
    EXPECT_EQ(roster->GetAllInputsFor(registered, inputs, 4, &inputCount), B_OK);
    EXPECT_EQ(roster->GetAllOutputsFor(registered, outputs, 4, &outputCount), B_OK);
    quiet.Finish();
    ASSERT_EQ(inputCount, 1);
    ASSERT_EQ(outputCount, 1);
    EXPECT_STREQ(inputs[0].name, row.inputName);
    EXPECT_STREQ(outputs[0].name, row.outputName);
    EXPECT_EQ(inputs[0].format.type, row.endpointType);
    EXPECT_EQ(outputs[0].format.type, row.endpointType);
    EXPECT_EQ(inputs[0].destination, media_destination(registered.port, 0));
    EXPECT_EQ(outputs[0].source, media_source(registered.port, 0));
    // Released while the add-on is still loaded, because the node's code lives in that image and
    // the holder unloads it at the end of the test.
    EXPECT_EQ(roster->ReleaseNode(registered), B_OK);
}

TEST_P(ZDeliverableTest, EachCallCreatesAnIndependentNode)
{
    const ZDeliverableRow& row = GetParam();
    ZLoadedAddOn loaded(row.file);
    ASSERT_EQ(loaded.status, B_OK) << loaded.errorText;
    BMediaRoster* roster = BMediaRoster::Roster();
    // All three arguments may be NULL: the flavor, the configuration and the error variable are
    // not needed to create a node.
    BMediaNode* first = loaded.addOn->InstantiateNodeFor(NULL, NULL, NULL);
    BMediaNode* second = loaded.addOn->InstantiateNodeFor(NULL, NULL, NULL);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    ASSERT_EQ(roster->RegisterNode(first), B_OK);
    ASSERT_EQ(roster->RegisterNode(second), B_OK);
    // Compared after both registrations. Separate control ports show that the nodes share no
    // message queue, beyond merely being different objects.
    EXPECT_NE(first->ControlPort(), second->ControlPort());
    EXPECT_EQ(roster->ReleaseNode(first->Node()), B_OK);
    EXPECT_EQ(roster->ReleaseNode(second->Node()), B_OK);
}

INSTANTIATE_TEST_SUITE_P(Deliverables, ZDeliverableTest, testing::ValuesIn(kDeliverables),
                         [](const testing::TestParamInfo<ZDeliverableRow>& info) {
                             // The file names consist of letters only, so they can serve as test
                             // names unchanged.
                             return std::string(info.param.file);
                         });
