/*
 * Keeps a buffer group together with an indexed list of its buffers, so that other code can refer
 * to a buffer by number. The group is either created here and deleted here, or lent and merely
 * forgotten, with ownsGroup deciding which. Only the first count entries of the list are in use;
 * capacity may be larger.
 */
#include "ZBufferManager.h"

#include "ZMediaFormats.h"

#include <Buffer.h>

#include <stdlib.h>
#include <string.h>

ZBufferManager::ZBufferManager(const char* name, int32 capacity)
    : group(NULL),
      ownsGroup(false),
      count(0),
      capacity(capacity > 0 ? capacity : 0),
      buffers(NULL),
      name(strdup(name != NULL ? name : ""))
{
    // Null entries rather than indeterminate ones: a failed group creation
    // leaves count set without a filled list, and IndexForBuffer must not
    // read garbage then.
    buffers = new BBuffer*[this->capacity > 0 ? this->capacity : 1]();
}

ZBufferManager::~ZBufferManager()
{
    free(name);
    // An owned group goes whatever count says: a creation that failed (or
    // asked for no buffers) still left a group object behind.
    if (ownsGroup && group != NULL) {
        group->ReclaimAllBuffers();
        delete group;
    }
    group = NULL;
    delete[] buffers;
}

// Grows the list and never shrinks it. Entries in use are copied before the old array is deleted,
// the rest become null, and count stays as it was.
void ZBufferManager::Reallocate(int32 newCapacity)
{
    if (newCapacity <= capacity)
        return;
    BBuffer** list = new BBuffer*[newCapacity];
    for (int32 i = 0; i < count; i++)
        list[i] = buffers[i];
    for (int32 i = count; i < newCapacity; i++)
        list[i] = NULL;
    capacity = newCapacity;
    delete[] buffers;
    buffers = list;
}

#if ZMEDIA_VISUALIZER
status_t ZBufferManager::CreateBuffers(media_format& format, int32 n, uint32 size)
#else
status_t ZBufferManager::CreateBuffers(media_format& format, int32 n)
#endif
{
    // Leaves three spare slots: asking for 6 with a capacity of 4 makes room for 9.
    if (n > capacity)
        Reallocate(n + 3);
    count = n;
    ownsGroup = true;
#if ZMEDIA_VISUALIZER
    uint32 bufferSize = size != 0 ? size : ZMediaIdealBufferSizeForFormat(&format);
#else
    uint32 bufferSize = ZMediaIdealBufferSizeForFormat(&format);
#endif
    group = new BBufferGroup(bufferSize, n, B_ANY_ADDRESS, B_FULL_LOCK);
    group->GetBufferList(n, buffers);
    return group->InitCheck();
}

status_t ZBufferManager::UseBuffers(media_format& format, BBufferGroup* lent)
{
    // Must come before group is overwritten, since that pointer is the only handle here on an
    // owned group.
    ReclaimBuffers();
    group = lent;
    int32 number = 0;
    if (group != NULL)
        group->CountBuffers(&number);
    if (number > capacity)
        Reallocate(number + 3);
    count = number;
    if (group != NULL && number > 0)
        group->GetBufferList(number, buffers);
    ownsGroup = false;
    return B_OK;
}

// The list keeps its old pointers, but a count of 0 hides them from IndexForBuffer.
void ZBufferManager::ReclaimBuffers()
{
    if (ownsGroup) {
        if (group != NULL) {
            group->ReclaimAllBuffers();
            delete group;
        }
        ownsGroup = false;
    }
    group = NULL;
    count = 0;
}

// Compares pointers, not contents, and gives -1 for a buffer outside the current group.
int32 ZBufferManager::IndexForBuffer(BBuffer* buffer)
{
    for (int32 i = 0; i < count; i++) {
        if (buffers[i] == buffer)
            return i;
    }
    return -1;
}

status_t ZBufferManager::Identify(BBuffer* buffer)
{
    int32 index = IndexForBuffer(buffer);
    if (index < 0)
        return B_ERROR;
    RegisterMetaHeader(index);
    return B_OK;
}

// The index is used unchecked, so it must name a filled entry; Identify ensures this by looking
// the buffer up first.
void ZBufferManager::RegisterMetaHeader(int32 index)
{
    media_header* header = buffers[index]->Header();
    header->user_data_type = ZMEDIA_META_HEADER_TAG;
    memset(header->user_data, 0, 8);
}

void ZBufferManager::SyncIn(int32 index)
{
}

void ZBufferManager::SyncOut(int32 index)
{
}
