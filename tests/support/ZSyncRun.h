// One node driven from the test's thread alone, with no wait anywhere: the
// offline runner is attached to the test's thread, so the nodes registered
// while a ZSyncRun lives start no thread; every request the test makes of
// them (connect, start, a parameter) is a call that has run when it
// returns, and Turn() hands on everything queued (buffers pushed in, the
// node's events, what it sends on) until nothing is left. Declare it
// before the host or graph it drives, so that it goes after their nodes.
//
//   ZSyncRun sync;
//   ZFakeHost host(options);              // nodes made and registered now
//   ... host.Register(node); host.ConnectInput(); host.ConnectOutput(); host.Start();
//   host.Send(0, data, size);             // pushed in
//   sync.Turn();                          // through the node and out
//   host.Consumer()->ReceivedBuffers();   // pulled: what it sent
#pragma once

#include <OfflineRunner.h>

#include <gtest/gtest.h>

class ZSyncRun {
public:
    ZSyncRun() : fRunner(zmedia::OfflineRunner::Default())
    {
        fAttached = fRunner->Attach();
        EXPECT_EQ(fAttached, B_OK) << "another run's nodes are still adopted";
        fRunner->Adopt(true);
    }
    ~ZSyncRun()
    {
        fRunner->Adopt(false);
        if (fAttached == B_OK)
            EXPECT_EQ(fRunner->Detach(), B_OK) << "a node of the run was not released";
    }
    ZSyncRun(const ZSyncRun&) = delete;
    ZSyncRun& operator=(const ZSyncRun&) = delete;

    // Turns every node until nothing is queued anywhere. True when
    // anything was done.
    bool Turn() { return fRunner->RunUntilIdle(); }
    bool Attached() const { return fAttached == B_OK; }

private:
    zmedia::OfflineRunner* fRunner;
    status_t fAttached = B_ERROR;
};
