/*
 * Builds the JSON payload for meeting events and formats instants as RFC 3339 text in UTC.
 */
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "meeting_detector/detector_pass.h"

namespace quarn::meeting_detector {

nlohmann::ordered_json to_json(const MeetingEvent& event) {
    auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json();
    };
    nlohmann::ordered_json payload;
    payload["type"] = event.type;
    payload["appId"] = text_or_null(event.app_id);
    payload["appName"] = text_or_null(event.app_name);
    payload["detectedAt"] = event.detected_at;
    // An absent duration becomes null, so every payload has all five keys.
    payload["durationSecs"] = event.duration_secs ? nlohmann::ordered_json(*event.duration_secs) : nlohmann::ordered_json();
    return payload;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
    auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
    // floor rounds toward negative infinity, so the nanosecond remainder stays non-negative even
    // before the epoch.
    auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    auto nanos = (since_epoch - seconds).count();
    std::time_t whole = seconds.count();
    std::tm utc{};
    // gmtime_r is the reentrant POSIX form and writes into the local tm.
    gmtime_r(&whole, &utc);
    std::string fraction;
    // For example, a remainder of 500 ms gives ".500", 1500 µs gives ".001500", 7 ns gives
    // ".000000007", and zero gives no fraction.
    if (nanos % 1'000'000 == 0) {
        if (nanos) fraction = fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
        fraction = fmt::format(".{:06}", nanos / 1'000);
    } else {
        fraction = fmt::format(".{:09}", nanos);
    }
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

}  // namespace quarn::meeting_detector
