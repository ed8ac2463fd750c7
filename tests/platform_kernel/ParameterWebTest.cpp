// Parameter webs: the depth-first walk, ownership links and deep copies.

#include <gtest/gtest.h>

#include "ParameterWeb.h"

#include <memory>
#include <string>
#include <vector>

namespace {

// Web: group A { p1, p2, group A1 { p3 }, group A2 { p4 } }, group B { p5 }.
std::unique_ptr<BParameterWeb> MakeWeb()
{
    // Builds the fixture tree that the walk and clone tests share. Parameters get ids 1 to 5 in
    // the order the walk should visit them, so a wrong order shows up at once in the names.
    auto web = std::make_unique<BParameterWeb>();
    BParameterGroup* a = web->MakeGroup("A");
    BContinuousParameter* p1 =
        a->MakeContinuousParameter(1, B_MEDIA_RAW_AUDIO, "p1", B_GAIN, "dB", -60.0f, 12.0f, 0.5f);
    // The response differs from the defaults of linear, 1 and 0, so a clone that dropped these
    // fields would fail the comparison.
    p1->SetResponse(BContinuousParameter::B_EXPONENTIAL, 2.0f, 0.25f);
    // Two channels differ from the default of one, which the walk test checks on p4.
    p1->SetChannelCount(2);
    BDiscreteParameter* p2 = a->MakeDiscreteParameter(2, B_MEDIA_RAW_AUDIO, "p2", B_ENABLE);
    p2->AddItem(0, "Off");
    p2->AddItem(1, "On");
    BParameterGroup* a1 = a->MakeGroup("A1");
    a1->MakeNullParameter(3, B_MEDIA_NO_TYPE, "p3", B_GENERIC);
    // A group made before the second one's parameter keeps its place.
    BParameterGroup* a2 = a->MakeGroup("A2");
    a2->MakeContinuousParameter(4, B_MEDIA_RAW_AUDIO, "p4", B_LEVEL, "", 0.0f, 1.0f, 0.1f);
    BParameterGroup* b = web->MakeGroup("B");
    b->MakeDiscreteParameter(5, B_MEDIA_RAW_AUDIO, "p5", B_MUTE);
    return web;
}

// Reads the names through the web's flat index, so the result is the web's own walk order across
// nested groups.
std::vector<std::string> Walk(BParameterWeb& web)
{
    std::vector<std::string> names;
    for (int32 i = 0; i < web.CountParameters(); i++)
        names.push_back(web.ParameterAt(i)->Name());
    return names;
}

TEST(ParameterWeb, WalksDepthFirstInCreationOrder)
{
    auto web = MakeWeb();
    EXPECT_EQ(web->CountGroups(), 2);
    EXPECT_EQ(Walk(*web), (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5"}));
    // Five parameters take the indexes 0 to 4, so 5 is the first one past the end. Bad indexes
    // give null on both sides.
    EXPECT_EQ(web->ParameterAt(5), nullptr);
    EXPECT_EQ(web->ParameterAt(-1), nullptr);
    // GroupAt on the web counts only top-level groups: A is 0 and B is 1, while A1 and A2 are
    // reached through A.
    EXPECT_EQ(web->GroupAt(2), nullptr);

    BParameter* p3 = web->ParameterAt(2);
    EXPECT_EQ(p3->Type(), BParameter::B_NULL_PARAMETER);
    EXPECT_STREQ(p3->Group()->Name(), "A1");
    EXPECT_EQ(p3->Web(), web.get());
    // A nested group reports the web at the root, not its parent group.
    EXPECT_EQ(web->GroupAt(0)->GroupAt(0)->Web(), web.get());
    // Index 3 is p4, on which MakeWeb sets no channel count.
    EXPECT_EQ(web->ParameterAt(3)->CountChannels(), 1) << "one channel unless set";
}

TEST(ParameterWeb, KindsAreTheAgreedStrings)
{
    EXPECT_STREQ(B_GAIN, "Gain");
    EXPECT_STREQ(B_ENABLE, "Enable");
    EXPECT_STREQ(B_GENERIC, "");
    EXPECT_STREQ(B_MASTER_GAIN, "Master");
    EXPECT_STREQ(B_BALANCE, "Balance");
    EXPECT_STREQ(B_FREQUENCY, "Frequency");
    EXPECT_STREQ(B_LEVEL, "Level");
    EXPECT_STREQ(B_MUTE, "Mute");
}

TEST(ParameterWeb, CloneIsDeepAndEqual)
{
    auto web = MakeWeb();
    media_node node;
    node.node = 12;
    web->_SetNode(node);
    // The caller owns the clone, so it goes straight into a unique_ptr.
    std::unique_ptr<BParameterWeb> copy(web->Clone());
    // This has to stop the test on a mismatch: a shorter copy would give null in the loop below,
    // which dereferences each result.
    ASSERT_EQ(Walk(*copy), Walk(*web));
    EXPECT_EQ(copy->Node().node, 12);
    for (int32 i = 0; i < web->CountParameters(); i++) {
        BParameter* a = web->ParameterAt(i);
        BParameter* b = copy->ParameterAt(i);
        EXPECT_NE(a, b);
        EXPECT_EQ(b->Web(), copy.get());
        // New parameters are not enough. Their groups must be new objects too, and must belong to
        // the copy.
        EXPECT_NE(b->Group(), a->Group());
        EXPECT_STREQ(b->Group()->Name(), a->Group()->Name());
        EXPECT_EQ(b->Group()->Web(), copy.get());
        EXPECT_EQ(a->ID(), b->ID());
        EXPECT_EQ(a->Type(), b->Type());
        EXPECT_STREQ(a->Kind(), b->Kind());
        EXPECT_STREQ(a->Unit(), b->Unit());
        EXPECT_EQ(a->MediaType(), b->MediaType());
        EXPECT_EQ(a->CountChannels(), b->CountChannels());
    }
    // The cast relies on index 0 being p1, made as a continuous parameter. The loop above has
    // already compared the types.
    auto* c = static_cast<BContinuousParameter*>(copy->ParameterAt(0));
    EXPECT_EQ(c->MinValue(), -60.0f);
    EXPECT_EQ(c->MaxValue(), 12.0f);
    EXPECT_EQ(c->ValueStep(), 0.5f);
    EXPECT_EQ(c->CountChannels(), 2);
    int resp = 0;
    float factor = 0, offset = 0;
    c->GetResponse(&resp, &factor, &offset);
    EXPECT_EQ(resp, BContinuousParameter::B_EXPONENTIAL);
    EXPECT_EQ(factor, 2.0f);
    EXPECT_EQ(offset, 0.25f);
    auto* d = static_cast<BDiscreteParameter*>(copy->ParameterAt(1));
    ASSERT_EQ(d->CountItems(), 2);
    EXPECT_STREQ(d->ItemNameAt(1), "On");
    EXPECT_EQ(d->ItemValueAt(1), 1);

    // The copy stands alone: the original can go first.
    web.reset();
    EXPECT_STREQ(copy->ParameterAt(4)->Name(), "p5");
}

TEST(ParameterWeb, ContinuousDefaultsAndDiscreteItems)
{
    BParameterWeb web;
    BParameterGroup* g = web.MakeGroup("G");
    BContinuousParameter* c = g->MakeContinuousParameter(1, B_MEDIA_RAW_AUDIO, "c", B_GAIN, "x", 1, 2, 0.1f);
    // Each start value differs from the expected default, so a GetResponse that wrote nothing
    // would fail.
    int resp = -1;
    float factor = 0, offset = 1;
    c->GetResponse(&resp, &factor, &offset);
    EXPECT_EQ(resp, BContinuousParameter::B_LINEAR);
    EXPECT_EQ(factor, 1.0f);
    EXPECT_EQ(offset, 0.0f);
    BDiscreteParameter* d = g->MakeDiscreteParameter(2, B_MEDIA_RAW_AUDIO, "d", B_ENABLE);
    EXPECT_EQ(d->CountItems(), 0);
    d->AddItem(7, "seven");
    // One item leaves 0 as the only valid index, so 3 gives null.
    EXPECT_EQ(d->ItemNameAt(3), nullptr);
    d->MakeEmpty();
    EXPECT_EQ(d->CountItems(), 0);
}

}  // namespace
