/*
 * Steps a meeting detector through idle, starting and in-meeting once per sample of matched
 * applications, and turns its phase changes into events. A sighting in idle opens a candidate. The
 * candidate must stay seen for the debounce time before "meeting_started" is emitted. In a
 * meeting, the detector waits out a grace time after the last sighting before emitting
 * "meeting_ended". The caller's DetectorRuntime is the only state carried between calls, and it
 * returns to its default whenever the detector drops back to idle. Events are turned into JSON
 * with a fixed key order, and timestamps are written as RFC 3339 UTC text.
 */
#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "meeting_detector/phase_machine.h"

namespace quarn::meeting_detector {
namespace {

// A clock that stood still or went backwards gives 0 instead of a wrapped unsigned value; partial
// seconds are cut off, so 2.9 s counts as 2.
std::uint64_t whole_seconds(DetectorRuntime::Instant from, DetectorRuntime::Instant to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

// Keep following the current application while it still matches; otherwise the first match.
AppRef chosen(const DetectorRuntime& runtime, const std::vector<AppRef>& matched) {
    if (runtime.current_app) {
        auto same = std::ranges::find_if(matched, [&](const AppRef& app) { return app.id == runtime.current_app->id; });
        if (same != matched.end()) return *same;
    }
    // Needs a non-empty list; advance_phase calls this only when something was seen.
    return matched.front();
}

}  // namespace

std::optional<MeetingEvent> advance_phase(DetectorRuntime& runtime, const std::vector<AppRef>& matched,
                                          DetectorRuntime::Instant now, const std::string& now_text,
                                          std::uint64_t debounce_secs, std::uint64_t grace_secs) {
    const bool seen = !matched.empty();
    switch (runtime.phase) {
        case MeetingPhase::idle:
            if (seen) {
                // Nothing is emitted on the first sighting; the debounce is measured from this
                // moment.
                runtime = {MeetingPhase::starting, chosen(runtime, matched), now, now, std::nullopt};
            }
            return std::nullopt;
        case MeetingPhase::starting:
            if (!seen) {
                // A single sample without a match drops the candidate completely, so the next
                // sighting starts the debounce from zero.
                runtime = {};
                return std::nullopt;
            }
            runtime.current_app = chosen(runtime, matched);
            runtime.last_seen = now;
            // With debounce 3 and a candidate opened at t=10, samples at 11 and 12 give 1 and 2
            // and keep waiting; the sample at 13 gives 3 and starts the meeting.
            if (whole_seconds(runtime.candidate_since.value_or(now), now) < debounce_secs) return std::nullopt;
            runtime.phase = MeetingPhase::in_meeting;
            runtime.meeting_started_at = now_text;
            return MeetingEvent{"meeting_started", runtime.current_app->id, runtime.current_app->name, now_text,
                                std::nullopt};
        case MeetingPhase::in_meeting:
            if (seen) {
                // A change of application during a meeting is followed silently, without an event.
                runtime.current_app = chosen(runtime, matched);
                runtime.last_seen = now;
                return std::nullopt;
            }
            // Grace is measured from the last sighting: with grace 5 and last_seen at 100, a
            // sample at 104 keeps the meeting and one at 105 ends it.
            if (whole_seconds(runtime.last_seen.value_or(now), now) < grace_secs) return std::nullopt;
            MeetingEvent ended{"meeting_ended", std::nullopt, std::nullopt, now_text,
                               runtime.candidate_since ? whole_seconds(*runtime.candidate_since, now) : 0};
            if (runtime.current_app) {
                ended.app_id = runtime.current_app->id;
                ended.app_name = runtime.current_app->name;
            }
            // Cleared only after the event has copied the application, because the reset drops
            // current_app.
            runtime = {};
            return ended;
    }
    // Reached only for a phase value outside the three handled cases.
    return std::nullopt;
}

// ordered_json keeps insertion order, so keys always come out as type, appId, appName, detectedAt,
// durationSecs; absent values are written as null, not left out.
nlohmann::ordered_json to_json(const MeetingEvent& event) {
    auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json();
    };
    nlohmann::ordered_json payload;
    payload["type"] = event.type;
    payload["appId"] = text_or_null(event.app_id);
    payload["appName"] = text_or_null(event.app_name);
    payload["detectedAt"] = event.detected_at;
    payload["durationSecs"] = event.duration_secs ? nlohmann::ordered_json(*event.duration_secs) : nlohmann::ordered_json();
    return payload;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
    auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
    // floor rather than truncation keeps the fraction non-negative before the epoch: -1.5 s gives
    // -2 s and 500000000 ns.
    auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    auto nanos = (since_epoch - seconds).count();
    std::time_t whole = seconds.count();
    std::tm utc{};
    gmtime_r(&whole, &utc);
    std::string fraction;
    // 1.250 s gives ".250", an exact second gives no fraction, 1000 ns gives ".000001", and 1500
    // ns gives ".000001500".
    if (nanos % 1'000'000 == 0) {
        if (nanos) fraction = fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
        fraction = fmt::format(".{:06}", nanos / 1'000);
    } else {
        fraction = fmt::format(".{:09}", nanos);
    }
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

}  // namespace quarn::meeting_detector
