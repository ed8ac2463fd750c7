// The application object: one per process, its signature, and the running
// file as the platform tells it.

#include <AppDefs.h>
#include <Application.h>
#include <Entry.h>
#include <Path.h>
#include <Resources.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace {

TEST(Application, OnePerProcessWithItsSignatureAndTheRunningFile)
{
    ASSERT_EQ(be_app, nullptr);
    status_t error = B_ERROR;
    auto* application = new BApplication("application/x-vnd.test.App", &error);
    EXPECT_EQ(error, B_OK);
    EXPECT_EQ(application->InitCheck(), B_OK);
    EXPECT_EQ(be_app, application);
    EXPECT_STREQ(application->Signature(), "application/x-vnd.test.App");

    // A second one, or a signature that is no application's, is refused.
    BApplication second("application/x-vnd.test.Second");
    EXPECT_EQ(second.InitCheck(), B_BAD_VALUE);
    EXPECT_EQ(be_app, application);
    application->Lock();  // the looper is there, not running
    application->Unlock();

    app_info info;
    ASSERT_EQ(application->GetAppInfo(&info), B_OK);
    EXPECT_STREQ(info.signature, "application/x-vnd.test.App");
    EXPECT_EQ(info.team, (team_id)getpid());
    EXPECT_EQ(info.thread, find_thread(nullptr));
    EXPECT_EQ(info.port, application->Port());
    EXPECT_EQ(info.flags, (uint32)B_SINGLE_LAUNCH);  // no resources in a test program
    BEntry entry(&info.ref, false);
    BPath path;
    ASSERT_EQ(entry.GetPath(&path), B_OK);
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    EXPECT_STREQ(path.Path(), self);
    EXPECT_EQ(application->GetAppInfo(nullptr), B_BAD_VALUE);

    // Posting works without a running loop; the request just waits.
    EXPECT_EQ(application->PostMessage(B_QUIT_REQUESTED), B_OK);
    application->Quit();  // never ran: gone at once
    EXPECT_EQ(be_app, nullptr);

    BApplication bad("text/plain");
    EXPECT_EQ(bad.InitCheck(), B_BAD_VALUE);
    EXPECT_EQ(be_app, nullptr);
}

}  // namespace
