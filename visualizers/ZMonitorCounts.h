// What a monitor node tells about itself through GetNodeAttributes: how
// many buffers it painted and how many it forwarded unpainted (they came
// while the last picture still waited to be drawn). The host reads them for
// its report.
#pragma once

#include <MediaDefs.h>

#include <cstring>

enum {
    kZPaintedBuffers = media_node_attribute::B_FIRST_USER_ATTRIBUTE,
    kZUnpaintedBuffers,
};

// Control thread. Returns how many records were written.
inline status_t ZWriteMonitorCounts(void* out, size_t maxCount, int64 painted, int64 unpainted)
{
    const media_node_attribute records[2] = {{kZPaintedBuffers, 0, painted}, {kZUnpaintedBuffers, 0, unpainted}};
    const size_t count = maxCount < 2 ? maxCount : 2;
    if (count > 0)
        memcpy(out, records, count * sizeof(media_node_attribute));
    return status_t(count);
}
