/*
 * Keeps a node's parameter web behind a recursive lock, answers requests about the web and its
 * parameters, and broadcasts parameter changes. A request enters through HandleMessage and goes to
 * _HandleControllableMessage, which checks its size, calls GetParameterValue or SetParameterValue
 * or clones the web, and sends the result back with SendReply. SetParameterWeb replaces the web
 * under the same lock that the cloning takes, so a request sees either the old web or the new one.
 */
#include "Controllable.h"

#include "MediaRoster.h"
#include "ParameterWeb.h"
#include "TimeSource.h"
#include "media/Protocol.h"

#include <cstring>
#include <mutex>

using namespace zmedia;

namespace {

// The lock is stored as an untyped pointer, so what the constructor puts there must be exactly a
// std::recursive_mutex for this cast to hold.
std::recursive_mutex* WebLock(void* lock)
{
    return static_cast<std::recursive_mutex*>(lock);
}

}  // namespace

BControllable::BControllable()
    : BMediaNode("controllable"),
      fWeb(nullptr),
      fWebLock(new std::recursive_mutex)
{
    fControllableThis = this;
    AddNodeKind(B_CONTROLLABLE);
}

BControllable::~BControllable()
{
    {
        // The inner scope releases the guard before the mutex is deleted; destroying a mutex that
        // is still held is undefined behaviour.
        std::lock_guard<std::recursive_mutex> guard(*WebLock(fWebLock));
        delete fWeb;
        fWeb = nullptr;
    }
    delete WebLock(fWebLock);
}

BParameterWeb* BControllable::Web()
{
    // The web stays owned by this node, and the pointer dies when SetParameterWeb installs
    // another. Hold LockParameterWeb while using it.
    return fWeb;
}

bool BControllable::LockParameterWeb()
{
    // Being recursive, the lock lets a thread that already holds it call SetParameterWeb. Every
    // lock needs its own unlock on the same thread.
    WebLock(fWebLock)->lock();
    return true;
}

void BControllable::UnlockParameterWeb()
{
    WebLock(fWebLock)->unlock();
}

// Takes ownership of web; null removes the current one.
status_t BControllable::SetParameterWeb(BParameterWeb* web)
{
    BParameterWeb* old;
    {
        std::lock_guard<std::recursive_mutex> guard(*WebLock(fWebLock));
        old = fWeb;
        fWeb = web;
        if (web)
            web->_SetNode(Node());
    }
    // Setting the current web again must not delete it, hence the comparison.
    if (old != web)
        delete old;
    // Watchers of a registered node learn that its web is another now.
    if (ID() >= 0)
        NotifyNode(B_MEDIA_WEB_CHANGED, Node());
    return B_OK;
}

status_t BControllable::HandleMessage(int32 message, const void* data, size_t size)
{
    return _HandleControllableMessage(message, data, size);
}

status_t BControllable::StartControlPanel(void* outMessenger)
{
    return B_ERROR;
}

status_t BControllable::BroadcastChangedParameter(int32 id)
{
    media_parameter_notification note;
    note.node = Node();
    note.parameter = id;
    note.when = TimeSource()->Now();
    note.size = 0;
    // Stops at the offset of value: watchers learn which parameter changed, not what it became.
    return Broadcast(B_MEDIA_PARAMETER_CHANGED, note, offsetof(media_parameter_notification, value));
}

status_t BControllable::BroadcastNewParameterValue(bigtime_t when, int32 id, void* newValue,
                                                   size_t valueSize)
{
    // A null pointer is accepted with size 0, which announces an empty value.
    if (valueSize > B_MEDIA_MAX_PARAMETER_SIZE || (valueSize > 0 && !newValue))
        return B_BAD_VALUE;
    media_parameter_notification note;
    note.node = Node();
    note.parameter = id;
    note.when = when;
    note.size = (uint32)valueSize;
    if (valueSize > 0)
        std::memcpy(note.value, newValue, valueSize);
    // Sends the used part of the buffer, so a 4-byte value costs the fixed fields plus 4 bytes.
    return Broadcast(B_MEDIA_NEW_PARAMETER_VALUE, note,
                     offsetof(media_parameter_notification, value) + valueSize);
}

status_t BControllable::_HandleControllableMessage(int32 code, const void* data, size_t size)
{
    switch (code) {
        case kControllableGetWeb: {
            if (size < sizeof(request_header))
                return B_BAD_VALUE;
            web_reply reply;
            {
                std::lock_guard<std::recursive_mutex> guard(*WebLock(fWebLock));
                // Cloned under the lock because SetParameterWeb may delete the original at once
                // afterwards. Without a web the reply is still B_OK, with a null pointer.
                reply.web = fWeb ? fWeb->Clone() : nullptr;
            }
            if (reply.web)
                reply.web->_SetNode(Node());
            reply.header.status = B_OK;
            SendReply(data, code, &reply, sizeof(reply));
            return B_OK;
        }
        case kControllableGetValue: {
            if (size < sizeof(get_value_request))
                return B_BAD_VALUE;
            const auto* request = static_cast<const get_value_request*>(data);
            get_value_reply reply;
            size_t valueSize = request->size > B_MEDIA_MAX_PARAMETER_SIZE ? B_MEDIA_MAX_PARAMETER_SIZE
                                                                          : request->size;
            reply.last_change = 0;
            // Bytes the getter leaves unwritten go out as zeros instead of stack leftovers.
            std::memset(reply.value, 0, sizeof(reply.value));
            reply.header.status = GetParameterValue(request->id, &reply.last_change, reply.value,
                                                    &valueSize);
            // GetParameterValue can change valueSize, so it is capped again before it determines
            // how much of the reply is sent.
            if (valueSize > B_MEDIA_MAX_PARAMETER_SIZE)
                valueSize = B_MEDIA_MAX_PARAMETER_SIZE;
            reply.size = (uint32)valueSize;
            SendReply(data, code, &reply, offsetof(get_value_reply, value) + valueSize);
            return B_OK;
        }
        case kControllableSetValue: {
            if (size < offsetof(set_value_request, value))
                return B_BAD_VALUE;
            const auto* request = static_cast<const set_value_request*>(data);
            // The declared size must fit both the limit and the bytes received: a request
            // declaring 8 bytes but carrying 4 is refused. The refusal travels in the reply, so
            // the message itself counts as handled.
            if (request->size > B_MEDIA_MAX_PARAMETER_SIZE
                || offsetof(set_value_request, value) + request->size > size) {
                SendReply(data, code, B_BAD_VALUE);
                return B_OK;
            }
            SetParameterValue(request->id, request->when, request->value, request->size);
            SendReply(data, code, B_OK);
            return B_OK;
        }
        default:
            return B_ERROR;
    }
}
