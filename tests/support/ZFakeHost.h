// A fake host for node tests: it drives a node only through the roster and
// the ports, the way the media server would. It owns a test producer that
// feeds the node's input from a buffer group of its own, and a test consumer
// that takes the node's output, records what arrives and recycles it.
//
//   ZFakeHost host;                       // offline time source by default
//   host.Register(node);                  // node, producer and consumer
//   host.ConnectInput();                  // producer -> node input 0
//   host.ConnectOutput();                 // node output 0 -> consumer
//   host.Start();
//   host.Send(startTime, data, size);     // one buffer from the producer
//   host.WaitForReceived(1);              // the consumer has it
//   host.Stop();
//   host.Disconnect();                    // both connections
//   host.Release();                       // node, producer, consumer
//   EXPECT_TRUE(host.WaitForBuffersBack());
//
// Everything here runs on the test thread unless a comment says otherwise;
// the test nodes' hooks run on their own control threads and share their
// records with the test through a mutex.
//
// ZRunOnControlThread runs a function on a node's control thread through a
// port message, for test nodes that answer ZHandleControlCall in their
// HandleMessage: the way to read or poke a node's own state without racing
// its thread.
#pragma once

#include <Buffer.h>
#include <BufferConsumer.h>
#include <BufferGroup.h>
#include <BufferProducer.h>
#include <MediaEventLooper.h>
#include <MediaRoster.h>
#include <OS.h>
#include <TimeSource.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

// #pragma mark - Running code on a node's control thread

// Port message code of a test call: far from the platform's own codes.
enum { ZFAKE_HOST_CALL = 0x7A460001 };

struct ZControlCall {
    std::function<void()> function;
    std::mutex lock;
    std::condition_variable condition;
    bool done = false;
};

// For a test node's HandleMessage (control thread): true when the message
// was a test call, which then has run.
inline bool ZHandleControlCall(int32 code, const void* data, size_t size)
{
    if (code != ZFAKE_HOST_CALL || size != sizeof(std::shared_ptr<ZControlCall>*))
        return false;
    // The message carries a reference of its own: the caller may give up
    // waiting and go, and the record stays valid until both are done.
    std::shared_ptr<ZControlCall>* reference;
    memcpy(&reference, data, sizeof(reference));
    std::shared_ptr<ZControlCall> call = std::move(*reference);
    delete reference;
    call->function();
    {
        std::lock_guard<std::mutex> guard(call->lock);
        call->done = true;
        call->condition.notify_all();
    }
    return true;
}

// Runs `function` on the control thread behind `port` and waits for it.
// False when the message could not be sent or the node did not answer in
// time; the node may then still run the function later, so a test should
// stop at once (ASSERT) when this fails. Test thread.
inline bool ZRunOnControlThread(port_id port, std::function<void()> function,
                                bigtime_t timeout = 10000000)
{
    std::shared_ptr<ZControlCall> call = std::make_shared<ZControlCall>();
    call->function = std::move(function);
    std::shared_ptr<ZControlCall>* reference = new std::shared_ptr<ZControlCall>(call);
    if (write_port(port, ZFAKE_HOST_CALL, &reference, sizeof(reference)) != B_OK) {
        delete reference;
        return false;
    }
    std::unique_lock<std::mutex> guard(call->lock);
    return call->condition.wait_for(guard, std::chrono::microseconds(timeout), [&] { return call->done; });
}

// #pragma mark - Captured standard output

// Collects what is printed to standard output (by any thread) while it
// lives, through a temporary file behind file descriptor 1. Test thread.
class ZCapturedStdout {
public:
    ZCapturedStdout()
    {
        fflush(stdout);
        char path[] = "/tmp/zfakehost-stdout-XXXXXX";
        fFile = mkstemp(path);
        if (fFile >= 0) {
            unlink(path);
            fSaved = dup(STDOUT_FILENO);
            dup2(fFile, STDOUT_FILENO);
        }
    }

    ~ZCapturedStdout() { Finish(); }

    // Ends the capture (once) and returns everything printed meanwhile.
    std::string Finish()
    {
        if (fFile < 0)
            return fText;
        fflush(stdout);
        dup2(fSaved, STDOUT_FILENO);
        close(fSaved);
        lseek(fFile, 0, SEEK_SET);
        char chunk[4096];
        ssize_t got;
        while ((got = read(fFile, chunk, sizeof(chunk))) > 0)
            fText.append(chunk, (size_t)got);
        close(fFile);
        fFile = -1;
        return fText;
    }

private:
    int fFile = -1;
    int fSaved = -1;
    std::string fText;
};

// How often `needle` occurs in `text`.
inline int ZCountOccurrences(const std::string& text, const std::string& needle)
{
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        count++;
    return count;
}

// #pragma mark - Test producer

// One output; buffers come from a group of its own and are sent from the
// test thread. Records every latency its consumers report.
class ZTestProducer : public BBufferProducer, public BMediaEventLooper {
public:
    ZTestProducer(const char* name, const media_format& format, size_t bufferSize, int32 bufferCount)
        : BMediaNode(name),
          BBufferProducer(format.type),
          BMediaEventLooper(0),
          fFormat(format),
          fGroup(new BBufferGroup(bufferSize, bufferCount)),
          fBufferSize(bufferSize)
    {
        strncpy(fOutput.name, "ZTestProducer out", B_MEDIA_NAME_LENGTH - 1);
        fOutput.format = format;
    }

    // Any thread.
    BBufferGroup* Group() { return fGroup; }
    size_t BufferSize() const { return fBufferSize; }

    // Requests a buffer, fills it and sends it to `destination` with the
    // given start time. B_OK, or why not (the buffer then goes back).
    // Test thread.
    status_t Send(const media_destination& destination, bigtime_t startTime, const void* data,
                  size_t size, bigtime_t timeout = 5000000)
    {
        BBuffer* buffer = fGroup->RequestBuffer(fBufferSize, timeout);
        if (buffer == NULL)
            return fGroup->RequestError();
        if (size > buffer->SizeAvailable())
            size = buffer->SizeAvailable();
        if (size > 0 && data != NULL)
            memcpy(buffer->Data(), data, size);
        buffer->SetSizeUsed(size);
        media_header* header = buffer->Header();
        header->type = fFormat.type;
        header->start_time = startTime;
        header->size_used = (uint32)size;
        status_t status = SendBuffer(buffer, destination);
        if (status != B_OK)
            buffer->Recycle();
        return status;
    }

    // Test thread.
    status_t SendStatus(const media_destination& destination, int32 status, bigtime_t atTime)
    {
        return SendDataStatus(status, destination, atTime);
    }

    // The latencies reported to this producer, in order. Any thread.
    std::vector<bigtime_t> LatenciesReported()
    {
        std::lock_guard<std::mutex> guard(fLock);
        return fLatencies;
    }

    // Waits until at least `count` latencies were reported. Test thread.
    bool WaitForLatencies(size_t count, bigtime_t timeout = 5000000)
    {
        std::unique_lock<std::mutex> guard(fLock);
        return fCondition.wait_for(guard, std::chrono::microseconds(timeout),
                                   [&] { return fLatencies.size() >= count; });
    }

    media_source Source()
    {
        std::lock_guard<std::mutex> guard(fLock);
        return fOutput.source;
    }

    // Asks the consumer behind `destination` for its latency, from the
    // producer's control thread as a producer would. Test thread.
    status_t AskLatency(const media_destination& destination, bigtime_t* latency,
                        media_node_id* timeSource)
    {
        status_t status = B_ERROR;
        bigtime_t found = *latency;
        media_node_id source = *timeSource;
        if (!ZRunOnControlThread(ControlPort(), [&] {
                status = FindLatencyFor(destination, &found, &source);
            }))
            return B_TIMED_OUT;
        *latency = found;
        *timeSource = source;
        return status;
    }

    // A run-mode change as it reached the producer's control thread.
    struct RunModeChange {
        run_mode mode;
        bigtime_t delay;         // RecordingDelay() when it arrived
        bool onControlThread;
    };

    // Any thread.
    std::vector<RunModeChange> RunModeChanges()
    {
        std::lock_guard<std::mutex> guard(fLock);
        return fRunModeChanges;
    }

    // How many times consumers asked for one more buffer. Any thread.
    int32 AdditionalBufferRequests()
    {
        std::lock_guard<std::mutex> guard(fLock);
        return fAdditionalBufferRequests;
    }

    // Waits until at least `count` requests for one more buffer came.
    // Test thread.
    bool WaitForAdditionalBufferRequests(int32 count, bigtime_t timeout = 5000000)
    {
        std::unique_lock<std::mutex> guard(fLock);
        return fCondition.wait_for(guard, std::chrono::microseconds(timeout),
                                   [&] { return fAdditionalBufferRequests >= count; });
    }

    // The rest runs on the control thread.
    virtual BMediaAddOn* AddOn(int32* internalId) const { return NULL; }

protected:
    virtual ~ZTestProducer() { delete fGroup; }

    virtual void SetRunMode(run_mode mode)
    {
        RunModeChange change = {mode, RecordingDelay(), find_thread(NULL) == ControlThread()};
        {
            std::lock_guard<std::mutex> guard(fLock);
            fRunModeChanges.push_back(change);
        }
        fCondition.notify_all();
    }

    virtual void AdditionalBufferRequested(const media_source& source, media_buffer_id previousBuffer,
                                           bigtime_t previousTime, const media_seek_tag* previousTag)
    {
        {
            std::lock_guard<std::mutex> guard(fLock);
            fAdditionalBufferRequests++;
        }
        fCondition.notify_all();
    }

    virtual void NodeRegistered()
    {
        {
            std::lock_guard<std::mutex> guard(fLock);
            fOutput.node = Node();
            fOutput.source = media_source(ControlPort(), 0);
        }
        Run();
    }

    virtual status_t HandleMessage(int32 code, const void* data, size_t size)
    {
        return ZHandleControlCall(code, data, size) ? B_OK : B_ERROR;
    }

    virtual void HandleEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent) {}

    virtual status_t FormatSuggestionRequested(media_type type, int32 quality, media_format* format)
    {
        *format = fFormat;
        return B_OK;
    }
    virtual status_t FormatProposal(const media_source& output, media_format* format)
    {
        if (output != Source())
            return B_MEDIA_BAD_SOURCE;
        if (format->type == B_MEDIA_UNKNOWN_TYPE)
            *format = fFormat;
        return B_OK;
    }
    virtual status_t FormatChangeRequested(const media_source&, const media_destination&, media_format*,
                                           int32*)
    {
        return B_ERROR;
    }
    virtual status_t GetNextOutput(int32* cookie, media_output* output)
    {
        if (*cookie != 0)
            return B_BAD_INDEX;
        std::lock_guard<std::mutex> guard(fLock);
        *output = fOutput;
        *cookie = 1;
        return B_OK;
    }
    virtual status_t DisposeOutputCookie(int32) { return B_OK; }
    virtual status_t SetBufferGroup(const media_source&, BBufferGroup*) { return B_ERROR; }
    virtual status_t PrepareToConnect(const media_source& what, const media_destination& where,
                                      media_format* format, media_source* source, char* name)
    {
        std::lock_guard<std::mutex> guard(fLock);
        if (what != fOutput.source)
            return B_MEDIA_BAD_SOURCE;
        *source = fOutput.source;
        strncpy(name, fOutput.name, B_MEDIA_NAME_LENGTH);
        return B_OK;
    }
    virtual void Connect(status_t error, const media_source& source, const media_destination& destination,
                         const media_format& format, char* name)
    {
        std::lock_guard<std::mutex> guard(fLock);
        if (error != B_OK)
            return;
        fOutput.destination = destination;
        fOutput.format = format;
    }
    virtual void Disconnect(const media_source&, const media_destination&)
    {
        std::lock_guard<std::mutex> guard(fLock);
        fOutput.destination = media_destination::null;
    }
    virtual void LateNoticeReceived(const media_source&, bigtime_t, bigtime_t) {}
    virtual void EnableOutput(const media_source&, bool, int32*) {}
    virtual void LatencyChanged(const media_source& source, const media_destination& destination,
                                bigtime_t newLatency, uint32 flags)
    {
        {
            std::lock_guard<std::mutex> guard(fLock);
            fLatencies.push_back(newLatency);
        }
        fCondition.notify_all();
    }

private:
    media_format fFormat;
    BBufferGroup* fGroup;
    size_t fBufferSize;
    std::mutex fLock;
    std::condition_variable fCondition;
    media_output fOutput;
    std::vector<bigtime_t> fLatencies;
    std::vector<RunModeChange> fRunModeChanges;
    int32 fAdditionalBufferRequests = 0;
};

// #pragma mark - Test consumer

// One input; records every buffer that arrives (header and a copy of the
// data) and recycles it at once.
class ZTestConsumer : public BBufferConsumer, public BMediaEventLooper {
public:
    struct Received {
        bigtime_t startTime;
        int32 destination;
        uint32 sizeUsed;
        media_buffer_id id;
        std::vector<uint8> data;
    };

    ZTestConsumer(const char* name, media_type type)
        : BMediaNode(name),
          BBufferConsumer(type),
          BMediaEventLooper(0)
    {
        strncpy(fInput.name, "ZTestConsumer in", B_MEDIA_NAME_LENGTH - 1);
        fInput.format.type = type;
    }

    // What the consumer answers when a producer asks for the latency
    // behind its input (set before connecting). Any thread.
    void SetReportedLatency(bigtime_t latency, status_t status = B_OK)
    {
        std::lock_guard<std::mutex> guard(fLock);
        fReportedLatency = latency;
        fReportedStatus = status;
    }

    // Test thread.
    bool WaitForReceived(size_t count, bigtime_t timeout = 5000000)
    {
        std::unique_lock<std::mutex> guard(fLock);
        return fCondition.wait_for(guard, std::chrono::microseconds(timeout),
                                   [&] { return fReceived.size() >= count; });
    }

    std::vector<Received> ReceivedBuffers()
    {
        std::lock_guard<std::mutex> guard(fLock);
        return fReceived;
    }

    size_t ReceivedCount()
    {
        std::lock_guard<std::mutex> guard(fLock);
        return fReceived.size();
    }

    media_input Input()
    {
        std::lock_guard<std::mutex> guard(fLock);
        return fInput;
    }

    // Tells the producer behind the input a new latency, from the control
    // thread as a consumer would. Test thread.
    status_t ReportLatency(const media_source& source, const media_destination& destination,
                           bigtime_t latency)
    {
        status_t status = B_ERROR;
        if (!ZRunOnControlThread(ControlPort(), [&] {
                status = SendLatencyChange(source, destination, latency, 0);
            }))
            return B_TIMED_OUT;
        return status;
    }

    // Offers the producer behind the input a buffer group (or asks it to
    // drop the one it has, with null), from the control thread. Test thread.
    status_t OfferBuffers(const media_source& source, const media_destination& destination,
                          BBufferGroup* group)
    {
        status_t status = B_ERROR;
        if (!ZRunOnControlThread(ControlPort(), [&] {
                int32 changeTag = 0;
                status = SetOutputBuffersFor(source, destination, group, NULL, &changeTag, false);
            }))
            return B_TIMED_OUT;
        return status;
    }

    virtual BMediaAddOn* AddOn(int32* internalId) const { return NULL; }

protected:
    virtual ~ZTestConsumer() {}

    virtual void NodeRegistered()
    {
        {
            std::lock_guard<std::mutex> guard(fLock);
            fInput.node = Node();
            fInput.destination = media_destination(ControlPort(), 0);
        }
        Run();
    }

    virtual status_t HandleMessage(int32 code, const void* data, size_t size)
    {
        return ZHandleControlCall(code, data, size) ? B_OK : B_ERROR;
    }

    virtual void HandleEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent) {}

    virtual status_t AcceptFormat(const media_destination& destination, media_format* format)
    {
        if (destination != Input().destination)
            return B_MEDIA_BAD_DESTINATION;
        return B_OK;
    }
    virtual status_t GetNextInput(int32* cookie, media_input* input)
    {
        if (*cookie != 0)
            return B_BAD_INDEX;
        *input = Input();
        *cookie = 1;
        return B_OK;
    }
    virtual void DisposeInputCookie(int32) {}
    virtual void BufferReceived(BBuffer* buffer)
    {
        Received record;
        media_header* header = buffer->Header();
        record.startTime = header->start_time;
        record.destination = header->destination;
        record.sizeUsed = header->size_used;
        record.id = buffer->ID();
        size_t size = header->size_used;
        if (size > buffer->SizeAvailable())
            size = buffer->SizeAvailable();
        record.data.assign((const uint8*)buffer->Data(), (const uint8*)buffer->Data() + size);
        buffer->Recycle();
        {
            std::lock_guard<std::mutex> guard(fLock);
            fReceived.push_back(std::move(record));
        }
        fCondition.notify_all();
    }
    virtual void ProducerDataStatus(const media_destination&, int32, bigtime_t) {}
    virtual status_t GetLatencyFor(const media_destination& destination, bigtime_t* latency,
                                   media_node_id* timeSource)
    {
        std::lock_guard<std::mutex> guard(fLock);
        *latency = fReportedLatency;
        *timeSource = TimeSource()->ID();
        return fReportedStatus;
    }
    virtual status_t Connected(const media_source& producer, const media_destination& where,
                               const media_format& format, media_input* input)
    {
        std::lock_guard<std::mutex> guard(fLock);
        if (where != fInput.destination)
            return B_MEDIA_BAD_DESTINATION;
        fInput.source = producer;
        fInput.format = format;
        *input = fInput;
        return B_OK;
    }
    virtual void Disconnected(const media_source&, const media_destination&)
    {
        std::lock_guard<std::mutex> guard(fLock);
        fInput.source = media_source::null;
    }
    virtual status_t FormatChanged(const media_source&, const media_destination&, int32,
                                   const media_format&)
    {
        return B_OK;
    }

private:
    std::mutex fLock;
    std::condition_variable fCondition;
    media_input fInput;
    bigtime_t fReportedLatency = 0;
    status_t fReportedStatus = B_OK;
    std::vector<Received> fReceived;
};

// #pragma mark - The host

class ZFakeHost {
public:
    struct Options {
        bool offline = true;        // offline time source; false: the system one
        media_format format;        // what the producer offers (type B_MEDIA_UNKNOWN_TYPE: anything)
        size_t bufferSize = 4096;   // the producer's buffers
        int32 bufferCount = 16;
        bigtime_t consumerLatency = 0;  // what the consumer reports behind its input
    };

    ZFakeHost() : ZFakeHost(Options()) {}

    explicit ZFakeHost(const Options& options) : fOptions(options)
    {
        fRoster = BMediaRoster::Roster();
        fProducer = new ZTestProducer("ZTestProducer", options.format, options.bufferSize,
                                      options.bufferCount);
        fConsumer = new ZTestConsumer("ZTestConsumer", options.format.type);
        fConsumer->SetReportedLatency(options.consumerLatency);
        fGroup = fProducer->Group();
    }

    // Tears down whatever the test left: stop, disconnect, release.
    ~ZFakeHost()
    {
        if (fStarted)
            Stop();
        Disconnect();
        Release();
        // Nodes that were never registered were never handed to the roster.
        if (!fProducerRegistered && fProducer != NULL)
            fOrphans.push_back(fProducer);
        if (!fConsumerRegistered && fConsumer != NULL)
            fOrphans.push_back(fConsumer);
        for (BMediaNode* node : fOrphans)
            node->Release();
    }

    BMediaRoster* Roster() { return fRoster; }
    ZTestProducer* Producer() { return fProducer; }
    ZTestConsumer* Consumer() { return fConsumer; }
    // The producer's group: counts the buffers still out. Valid until Release.
    BBufferGroup* Group() { return fGroup; }
    const media_node& Node() const { return fNode; }
    const media_node& TimeSourceNode() const { return fTimeSource; }
    const media_output& ProducerOutput() const { return fInputConnection.output; }
    const media_input& NodeInput() const { return fInputConnection.input; }
    const media_output& NodeOutput() const { return fOutputConnection.output; }
    const media_input& ConsumerInput() const { return fOutputConnection.input; }
    const media_format& InputFormat() const { return fInputConnection.format; }
    const media_format& OutputFormat() const { return fOutputConnection.format; }

    // Registers the node under test, the producer and the consumer, and
    // slaves all three to one time source. The roster owns the node from
    // here on (Release gives it back).
    status_t Register(BMediaNode* node)
    {
        status_t status = fRoster->RegisterNode(fProducer);
        if (status != B_OK)
            return status;
        fProducerRegistered = true;
        status = fRoster->RegisterNode(fConsumer);
        if (status != B_OK)
            return status;
        fConsumerRegistered = true;
        status = fRoster->RegisterNode(node);
        if (status != B_OK)
            return status;
        fNodeObject = node;
        fNode = node->Node();
        if (fOptions.offline)
            status = fRoster->CreateOfflineTimeSource(&fTimeSource);
        else
            status = fRoster->GetSystemTimeSource(&fTimeSource);
        if (status != B_OK)
            return status;
        media_node_id ids[] = {fProducer->Node().node, fConsumer->Node().node, fNode.node};
        for (media_node_id id : ids) {
            status = fRoster->SetTimeSourceFor(id, fTimeSource.node);
            if (status != B_OK)
                return status;
        }
        return B_OK;
    }

    // The node's input `index` as the node lists it; the destination that
    // registration gives it (control port, index) if it does not list it.
    media_input NodeInputAt(int32 index)
    {
        media_input inputs[16];
        int32 count = 0;
        if (fRoster->GetAllInputsFor(fNode, inputs, 16, &count) == B_OK) {
            for (int32 i = 0; i < count; i++) {
                if (inputs[i].destination.id == index)
                    return inputs[i];
            }
        }
        media_input input;
        input.node = fNode;
        input.destination = media_destination(fNode.port, index);
        return input;
    }

    media_output NodeOutputAt(int32 index)
    {
        media_output outputs[16];
        int32 count = 0;
        if (fRoster->GetAllOutputsFor(fNode, outputs, 16, &count) == B_OK) {
            for (int32 i = 0; i < count; i++) {
                if (outputs[i].source.id == index)
                    return outputs[i];
            }
        }
        media_output output;
        output.node = fNode;
        output.source = media_source(fNode.port, index);
        return output;
    }

    // Producer -> node input `index`, with the producer's format.
    status_t ConnectInput(int32 index = 0)
    {
        media_input target = NodeInputAt(index);
        media_format format = fOptions.format;
        status_t status = fRoster->Connect(fProducer->Source(), target.destination, &format,
                                           &fInputConnection.output, &fInputConnection.input);
        if (status == B_OK) {
            fInputConnection.format = format;
            fInputConnection.connected = true;
        }
        return status;
    }

    // Node output `index` -> consumer, with `format` (default: the
    // producer's format).
    status_t ConnectOutput(int32 index = 0, const media_format* format = NULL)
    {
        media_output from = NodeOutputAt(index);
        media_format proposal = format != NULL ? *format : fOptions.format;
        status_t status = fRoster->Connect(from.source, fConsumer->Input().destination, &proposal,
                                           &fOutputConnection.output, &fOutputConnection.input);
        if (status == B_OK) {
            fOutputConnection.format = proposal;
            fOutputConnection.connected = true;
        }
        return status;
    }

    status_t DisconnectInput()
    {
        if (!fInputConnection.connected)
            return B_OK;
        fInputConnection.connected = false;
        return fRoster->Disconnect(fProducer->Node().node, fInputConnection.output.source, fNode.node,
                                   fInputConnection.input.destination);
    }

    status_t DisconnectOutput()
    {
        if (!fOutputConnection.connected)
            return B_OK;
        fOutputConnection.connected = false;
        return fRoster->Disconnect(fNode.node, fOutputConnection.output.source, fConsumer->Node().node,
                                   fOutputConnection.input.destination);
    }

    status_t Disconnect()
    {
        status_t a = DisconnectInput();
        status_t b = DisconnectOutput();
        return a != B_OK ? a : b;
    }

    // The performance time to start and stop at: 0 offline, now otherwise.
    bigtime_t Now() { return fOptions.offline ? 0 : system_time(); }

    // Starts the three nodes (consumer first), all at `at`.
    status_t Start(bigtime_t at = -1)
    {
        if (at < 0)
            at = Now();
        status_t status = fRoster->StartNode(fConsumer->Node(), at);
        if (status == B_OK)
            status = fRoster->StartNode(fNode, at);
        if (status == B_OK)
            status = fRoster->StartNode(fProducer->Node(), at);
        fStarted = status == B_OK;
        return status;
    }

    // Stops only the node under test, at once.
    status_t StopNode(bool immediate = true, bigtime_t at = -1)
    {
        if (at < 0)
            at = Now();
        return fRoster->StopNode(fNode, at, immediate);
    }

    // Stops the three nodes (producer first), at once.
    status_t Stop()
    {
        fStarted = false;
        if (!fProducerRegistered || !fConsumerRegistered || fNodeObject == NULL)
            return B_MEDIA_BAD_NODE;
        status_t a = fRoster->StopNode(fProducer->Node(), Now(), true);
        status_t b = fRoster->StopNode(fNode, Now(), true);
        status_t c = fRoster->StopNode(fConsumer->Node(), Now(), true);
        return a != B_OK ? a : (b != B_OK ? b : c);
    }

    // One buffer from the producer to the node's input (or to the id
    // `destinationId` on the node's port: any id, valid or not).
    status_t Send(bigtime_t startTime, const void* data, size_t size)
    {
        return fProducer->Send(fInputConnection.input.destination, startTime, data, size);
    }

    status_t SendTo(int32 destinationId, bigtime_t startTime, const void* data, size_t size)
    {
        return fProducer->Send(media_destination(fNode.port, destinationId), startTime, data, size);
    }

    bool WaitForReceived(size_t count, bigtime_t timeout = 5000000)
    {
        return fConsumer->WaitForReceived(count, timeout);
    }

    // Waits until every buffer of the producer's group is back.
    bool WaitForBuffersBack(bigtime_t timeout = 5000000)
    {
        if (fGroup == NULL)
            return true;
        bigtime_t end = system_time() + timeout;
        while (fGroup->CountBuffersOut() != 0) {
            if (system_time() > end)
                return false;
            snooze(1000);
        }
        return true;
    }

    int32 BuffersOut() { return fGroup != NULL ? fGroup->CountBuffersOut() : 0; }

    // Runs `function` on the control thread of the node under test (which
    // must answer ZHandleControlCall).
    bool OnNodeThread(std::function<void()> function)
    {
        return ZRunOnControlThread(fNode.port, std::move(function));
    }

    // Releases the node under test, then the consumer, then the producer:
    // the producer's group goes last, once the others have let go of its
    // buffers. Returns the first failure.
    status_t Release()
    {
        // Connections go with the nodes.
        fStarted = false;
        fInputConnection.connected = false;
        fOutputConnection.connected = false;
        status_t result = B_OK;
        if (fNodeObject != NULL) {
            status_t status = fRoster->ReleaseNode(fNode);
            if (status != B_OK && result == B_OK)
                result = status;
            fNodeObject = NULL;
        }
        if (fConsumerRegistered) {
            status_t status = fRoster->ReleaseNode(fConsumer->Node());
            if (status != B_OK && result == B_OK)
                result = status;
            fConsumerRegistered = false;
            fConsumer = NULL;
        }
        if (fProducerRegistered) {
            // Wait for the buffers before the group goes with its producer.
            WaitForBuffersBack();
            fGroupBuffersOutAtRelease = BuffersOut();
            status_t status = fRoster->ReleaseNode(fProducer->Node());
            if (status != B_OK && result == B_OK)
                result = status;
            fProducerRegistered = false;
            fProducer = NULL;
            fGroup = NULL;
        }
        // The offline time source was made for this host alone; the system
        // one stays.
        if (fOptions.offline && fTimeSource.node > 0) {
            status_t status = fRoster->ReleaseNode(fTimeSource);
            if (status != B_OK && result == B_OK)
                result = status;
            fTimeSource = media_node();
        }
        return result;
    }

    // The producer group's count of buffers out when it was released.
    int32 BuffersOutAtRelease() const { return fGroupBuffersOutAtRelease; }

private:
    struct Connection {
        media_output output;
        media_input input;
        media_format format;
        bool connected = false;
    };

    Options fOptions;
    BMediaRoster* fRoster = NULL;
    ZTestProducer* fProducer = NULL;
    ZTestConsumer* fConsumer = NULL;
    BBufferGroup* fGroup = NULL;
    BMediaNode* fNodeObject = NULL;
    media_node fNode;
    media_node fTimeSource;
    Connection fInputConnection;
    Connection fOutputConnection;
    bool fProducerRegistered = false;
    bool fConsumerRegistered = false;
    bool fStarted = false;
    int32 fGroupBuffersOutAtRelease = -1;
    std::vector<BMediaNode*> fOrphans;
};
