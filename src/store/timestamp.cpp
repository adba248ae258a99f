/*
 * Formats the current UTC time to the millisecond: the clock is cut to whole milliseconds, then
 * split into whole seconds and the remainder.
 */
#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "store/store.h"

namespace quarn::local_store {

std::string now_timestamp() {
    auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(now);
    // The sub-second part, 0 to 999; at 09:05:03.123 it is 123, and {:03} prints 7 as 007.
    auto millis = (now - seconds).count();
    std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", utc, millis);
}

}  // namespace quarn::local_store
