// A filter add-on's node in a running graph, driven only through the
// roster and the ports: the real add-on file is loaded, its node is
// instantiated, registered, fed by a test producer and drained by a test
// consumer. Test thread unless noted.
#pragma once

#include <ZFakeHost.h>

#include <MediaAddOn.h>
#include <MediaRoster.h>
#include <ParameterWeb.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// The add-on file, loaded once per process and kept: nodes made from it
// may outlive any one test's scope by a little (their release runs on the
// roster), and the DC offset add-on's shared time stamp must live with it.
// The add-on objects go at exit; the files stay mapped until the process
// ends, as the last nodes' code may still be on its way out.
struct ZLoadedAddOns {
    ~ZLoadedAddOns()
    {
        for (auto& entry : addOns)
            delete entry.second;
    }
    std::map<std::string, BMediaAddOn*> addOns;
};

inline BMediaAddOn* ZLoadFilterAddOn(const char* name)
{
    static ZLoadedAddOns loadedAddOns;
    std::map<std::string, BMediaAddOn*>& loaded = loadedAddOns.addOns;
    auto it = loaded.find(name);
    if (it != loaded.end())
        return it->second;
    std::string path = std::string(ZMEDIA_TEST_ADDON_DIR) + "/" + name;
    BMediaAddOn* addOn = nullptr;
    image_id image = -1;
    char error[512] = "";
    if (load_media_addon(path.c_str(), &addOn, &image, error, sizeof(error)) != B_OK) {
        ADD_FAILURE() << "cannot load " << path << ": " << error;
        return nullptr;
    }
    loaded[name] = addOn;
    return addOn;
}

inline BMediaNode* ZNewFilterNode(const char* addOnName)
{
    BMediaAddOn* addOn = ZLoadFilterAddOn(addOnName);
    if (addOn == nullptr)
        return nullptr;
    const flavor_info* info = nullptr;
    if (addOn->GetFlavorAt(0, &info) != B_OK)
        return nullptr;
    status_t error = B_OK;
    return addOn->InstantiateNodeFor(info, nullptr, &error);
}

inline media_format ZAudioFormat(uint32 sampleFormat, uint32 channels)
{
    media_format format;
    format.type = B_MEDIA_RAW_AUDIO;
    format.u.raw_audio.frame_rate = 44100;
    format.u.raw_audio.channel_count = channels;
    format.u.raw_audio.format = sampleFormat;
    format.u.raw_audio.byte_order = B_MEDIA_HOST_ENDIAN;
    format.u.raw_audio.buffer_size = 4096;
    return format;
}

// Cuts interleaved samples into buffers of the given frame counts, cycling
// through the list until every sample is placed (the last buffer takes what
// is left, which may be a partial frame).
template <typename T>
std::vector<std::vector<uint8>> ZSplitIntoBuffers(const std::vector<T>& samples, uint32 channels,
                                                  const std::vector<size_t>& frames)
{
    std::vector<std::vector<uint8>> buffers;
    size_t at = 0;
    for (size_t k = 0; at < samples.size(); k++) {
        size_t count = std::min(frames[k % frames.size()] * channels, samples.size() - at);
        std::vector<uint8> bytes(count * sizeof(T));
        if (count > 0)
            memcpy(bytes.data(), samples.data() + at, bytes.size());
        buffers.push_back(std::move(bytes));
        at += count;
    }
    return buffers;
}

template <typename T>
std::vector<T> ZSamplesOf(const std::vector<uint8>& bytes)
{
    std::vector<T> samples(bytes.size() / sizeof(T));
    if (!samples.empty())
        memcpy(samples.data(), bytes.data(), samples.size() * sizeof(T));
    return samples;
}

class ZFilterGraph {
public:
    // Builds the graph and starts it. With connectOutput false the node's
    // output stays unconnected.
    ZFilterGraph(const char* addOnName, const media_format& format, bool connectOutput = true)
        : fHost(mOptions(format))
    {
        BMediaNode* node = ZNewFilterNode(addOnName);
        if (node == nullptr) {
            ADD_FAILURE() << "no node from " << addOnName;
            return;
        }
        status_t status = fHost.Register(node);
        if (status != B_OK) {
            ADD_FAILURE() << "Register: " << strerror(status);
            return;
        }
        fNode = node;
        status = fHost.ConnectInput();
        if (status != B_OK) {
            ADD_FAILURE() << "ConnectInput: " << strerror(status);
            return;
        }
        if (connectOutput) {
            status = fHost.ConnectOutput();
            if (status != B_OK) {
                ADD_FAILURE() << "ConnectOutput: " << strerror(status);
                return;
            }
        }
        status = fHost.Start();
        if (status != B_OK) {
            ADD_FAILURE() << "Start: " << strerror(status);
            return;
        }
        fReady = true;
    }

    bool Ready() const { return fReady; }
    ZFakeHost& Host() { return fHost; }
    const media_node& Node() const { return fHost.Node(); }
    // The node's own thread, on which every request and buffer runs.
    thread_id ControlThread() const
    {
        return fNode && fNode->_Looper() ? fNode->_Looper()->ControlThread() : -1;
    }

    status_t Set(int32 id, const void* value, size_t size)
    {
        return fHost.Roster()->SetParameterValue(fHost.Node(), id, 0, value, size);
    }

    status_t SetFactor(float factor) { return Set(1, &factor, sizeof(factor)); }

    status_t SetFloats(int32 id, const std::vector<float>& values)
    {
        return Set(id, values.data(), values.size() * sizeof(float));
    }

    status_t SetByte(int32 id, uint8 value) { return Set(id, &value, 1); }

    status_t Get(int32 id, void* value, size_t* size, bigtime_t* when = nullptr)
    {
        bigtime_t ignored;
        return fHost.Roster()->GetParameterValue(fHost.Node(), id, when ? when : &ignored, value, size);
    }

    // Sends the buffers one after the other, start times `start`,
    // `start + step`, ..., and waits until the consumer has them all.
    // Returns what arrived, in order (empty on a failure, reported).
    std::vector<std::vector<uint8>> Run(const std::vector<std::vector<uint8>>& buffers,
                                        bigtime_t start = 0, bigtime_t step = 1000)
    {
        size_t before = fHost.Consumer()->ReceivedCount();
        for (size_t i = 0; i < buffers.size(); i++) {
            status_t status = fHost.Send(start + (bigtime_t)i * step, buffers[i].data(), buffers[i].size());
            if (status != B_OK) {
                ADD_FAILURE() << "Send: " << strerror(status);
                return {};
            }
        }
        if (!fHost.WaitForReceived(before + buffers.size())) {
            ADD_FAILURE() << "only " << fHost.Consumer()->ReceivedCount() - before << " of "
                          << buffers.size() << " buffers came through";
            return {};
        }
        std::vector<ZTestConsumer::Received> received = fHost.Consumer()->ReceivedBuffers();
        std::vector<std::vector<uint8>> out;
        for (size_t i = before; i < received.size(); i++)
            out.push_back(received[i].data);
        return out;
    }

    // The web as the node publishes it now (a copy the caller deletes).
    BParameterWeb* Web()
    {
        BParameterWeb* web = nullptr;
        if (fHost.Roster()->GetParameterWebFor(fHost.Node(), &web) != B_OK)
            return nullptr;
        return web;
    }

private:
    static ZFakeHost::Options mOptions(const media_format& format)
    {
        ZFakeHost::Options options;
        options.format = format;
        options.bufferSize = 8192;
        options.bufferCount = 16;
        return options;
    }

    ZFakeHost fHost;
    BMediaNode* fNode = nullptr;  // owned by the roster once registered
    bool fReady = false;
};

// A port that watches every parameter broadcast of the roster while it
// lives. Test thread.
class ZParameterWatcher {
public:
    ZParameterWatcher()
    {
        fPort = create_port(64, "parameter watcher");
        BMediaRoster::Roster()->StartWatching(fPort);
    }
    ~ZParameterWatcher()
    {
        BMediaRoster::Roster()->StopWatching(fPort);
        delete_port(fPort);
    }

    // The next new-value broadcast for `node`, within `timeout`. false when
    // none came.
    bool Next(const media_node& node, media_parameter_notification* out, bigtime_t timeout)
    {
        return mNext(&node, out, timeout);
    }

    // The next new-value broadcast of any node.
    bool NextOfAnyNode(media_parameter_notification* out, bigtime_t timeout)
    {
        return mNext(nullptr, out, timeout);
    }

private:
    bool mNext(const media_node* node, media_parameter_notification* out, bigtime_t timeout)
    {
        bigtime_t end = system_time() + timeout;
        for (;;) {
            bigtime_t left = end - system_time();
            if (left <= 0)
                return false;
            int32 code = 0;
            ssize_t size = read_port_etc(fPort, &code, out, sizeof(*out), B_RELATIVE_TIMEOUT, left);
            if (size < 0)
                return false;
            if (code == B_MEDIA_NEW_PARAMETER_VALUE && (node == nullptr || out->node.node == node->node))
                return true;
        }
    }

    port_id fPort;
};
