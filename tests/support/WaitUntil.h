// Waiting for a condition with a deadline, the way tests wait for "until X".
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>

namespace zmedia_test {

// Waits until `condition` holds, for at most `seconds`; whether it did.
inline bool WaitUntil(const std::function<bool()>& condition, double seconds = 10.0)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        usleep(2000);
    }
    return true;
}

}  // namespace zmedia_test
