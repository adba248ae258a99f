/*
 * Turns a system-clock time into a local-time string with a strftime pattern.
 */
#include "logging/local_time.h"

#include <ctime>

namespace quarn::logging {

std::string format_local_time(std::chrono::system_clock::time_point when, const char* pattern) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[64];
    // strftime returns 0 when the text and its terminator do not fit in 64 bytes.
    const std::size_t size = std::strftime(buffer, sizeof buffer, pattern, &local);
    return std::string(buffer, size);
}

}  // namespace quarn::logging
