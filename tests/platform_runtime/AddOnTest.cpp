// A node that only knows the platform classes, loaded from its add-on file,
// connected between a producer and a consumer, started, fed, stopped and
// released; then the file is unloaded.
#include "TestNodes.h"

#include <MediaAddOn.h>

#include <gtest/gtest.h>

using namespace rt;

namespace {

TEST(AddOnNode, LoadsConnectsRunsAndGoes)
{
    BMediaRoster* roster = BMediaRoster::Roster();
    BMediaAddOn* addOn = nullptr;
    image_id image = -1;
    char error[256] = "";
    ASSERT_EQ(load_media_addon(RT_ADDON_PATH, &addOn, &image, error, sizeof(error)), B_OK) << error;
    ASSERT_NE(addOn, nullptr);
    ASSERT_EQ(addOn->CountFlavors(), 1);
    const flavor_info* flavor = nullptr;
    ASSERT_EQ(addOn->GetFlavorAt(0, &flavor), B_OK);
    // Starts as a failure, so the check below passes only if the call really stores B_OK.
    status_t status = B_ERROR;
    BMediaNode* node = addOn->InstantiateNodeFor(flavor, nullptr, &status);
    ASSERT_EQ(status, B_OK);
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(node->Name(), "PassThrough");

    auto* producer = new TestProducer("addon feeder");
    auto* consumer = new TestConsumer("addon sink", false);
    ASSERT_EQ(roster->RegisterNode(producer), B_OK);
    ASSERT_EQ(roster->RegisterNode(node), B_OK);
    ASSERT_EQ(roster->RegisterNode(consumer), B_OK);
    // Copied while the node is alive: the calls below, including the one made after its release,
    // use this value and not the node pointer.
    const media_node filterNode = node->Node();

    // Only the roster knows the loaded node: find its endpoints through it.
    media_input freeInputs[2];
    // Room for two where one is expected, so a surplus endpoint can show up in the count.
    media_output freeOutputs[2];
    int32 inputs = 0, outputs = 0;
    ASSERT_EQ(roster->GetFreeInputsFor(filterNode, freeInputs, 2, &inputs, B_MEDIA_RAW_AUDIO), B_OK);
    ASSERT_EQ(roster->GetFreeOutputsFor(filterNode, freeOutputs, 2, &outputs, B_MEDIA_RAW_AUDIO), B_OK);
    ASSERT_EQ(inputs, 1);
    ASSERT_EQ(outputs, 1);

    media_format format = AudioFormat();
    media_output upOutput, downOutput;
    media_input upInput, downInput;
    ASSERT_EQ(roster->Connect(producer->Output().source, freeInputs[0].destination, &format, &upOutput,
                              &upInput), B_OK);
    // Set afresh because Connect takes the format by pointer, and the second connection should not
    // start from what the first left there.
    format = AudioFormat();
    ASSERT_EQ(roster->Connect(freeOutputs[0].source, consumer->Input().destination, &format, &downOutput,
                              &downInput), B_OK);
    ASSERT_EQ(roster->StartNode(filterNode, 0), B_OK);

    // Eight buffers serve 40 sends, so the loop can finish only if buffers come back and are
    // reused. RequestBuffer waits up to 2000000 µs, or 2 s, for one.
    BBufferGroup group(2048, 8);
    for (int i = 0; i < 40; i++) {
        BBuffer* buffer = group.RequestBuffer(2048, 2000000);
        ASSERT_NE(buffer, nullptr);
        buffer->Header()->start_time = 0;
        ASSERT_EQ(producer->Send(buffer), B_OK);
    }
    // Polls for at most 400 × 5 ms, about 2 s. Both conditions are needed, since a buffer can be
    // counted by the consumer before it is back in the group.
    for (int i = 0; i < 400 && (consumer->buffersReceived.load() < 40 || group.CountBuffersOut() > 0); i++)
        snooze(5000);
    EXPECT_EQ(consumer->buffersReceived.load(), 40);
    EXPECT_EQ(group.CountBuffersOut(), 0);

    ASSERT_EQ(roster->StopNode(filterNode, 0, true), B_OK);
    // Uses the endpoints that Connect filled in, not the free ones found earlier.
    EXPECT_EQ(roster->Disconnect(upOutput.node.node, upOutput.source, upInput.node.node, upInput.destination),
              B_OK);
    EXPECT_EQ(roster->Disconnect(downOutput.node.node, downOutput.source, downInput.node.node,
                                 downInput.destination), B_OK);
    EXPECT_EQ(roster->ReleaseNode(filterNode), B_OK);
    // Once released, the old media_node must be refused.
    EXPECT_EQ(roster->StartNode(filterNode, 0), B_MEDIA_BAD_NODE);
    roster->ReleaseNode(producer->Node());
    roster->ReleaseNode(consumer->Node());
    // The add-on object goes before its image, since its code lives in the loaded file; the node
    // made from it was released earlier for the same reason.
    delete addOn;
    EXPECT_EQ(unload_add_on(image), B_OK);
}

}  // namespace
