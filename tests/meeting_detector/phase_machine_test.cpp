// The phase machine, pass by pass, on a clock the test moves.

#include <gtest/gtest.h>

#include <utility>

#include "meeting_detector/phase_machine.h"

namespace quarn::meeting_detector {
namespace {

using namespace std::chrono_literals;

const AppRef kZoom{"zoom", "Zoom"};
const AppRef kTeams{"teams", "Teams"};

// One pass: seconds since the first pass, what matched, and what must follow.
struct Pass {
    int at_secs;
    std::vector<AppRef> matched;
    MeetingPhase phase;
    std::optional<std::string> followed;  // the name of current_app
    std::optional<std::string> event;     // type of the event produced
    std::optional<std::uint64_t> duration;
};

struct Scenario {
    const char* what;
    std::uint64_t debounce;
    std::uint64_t grace;
    std::vector<Pass> passes;
};

class PhaseMachine : public ::testing::TestWithParam<Scenario> {};

TEST_P(PhaseMachine, FollowsThePasses) {
    DetectorRuntime runtime;
    const auto origin = std::chrono::steady_clock::time_point(1000s);
    std::optional<std::string> followed_before;
    for (const auto& pass : GetParam().passes) {
        SCOPED_TRACE(::testing::Message() << "pass at " << pass.at_secs << "s");
        std::string now_text = "t" + std::to_string(pass.at_secs);
        auto event = advance_phase(runtime, pass.matched, origin + std::chrono::seconds(pass.at_secs), now_text,
                                   GetParam().debounce, GetParam().grace);
        EXPECT_EQ(runtime.phase, pass.phase);
        EXPECT_EQ(runtime.current_app ? std::optional(runtime.current_app->name) : std::nullopt, pass.followed);
        ASSERT_EQ(event ? std::optional(event->type) : std::nullopt, pass.event);
        auto named = std::exchange(followed_before, pass.followed);
        if (!event) continue;
        EXPECT_EQ(event->app_name, event->type == "meeting_started" ? pass.followed : named);
        EXPECT_EQ(event->detected_at, now_text);
        EXPECT_EQ(event->duration_secs, pass.duration);
        EXPECT_EQ(runtime.meeting_started_at,
                  event->type == "meeting_started" ? std::optional(now_text) : std::nullopt);
    }
}

using P = MeetingPhase;
INSTANTIATE_TEST_SUITE_P(
    Scenarios, PhaseMachine,
    ::testing::Values(
        Scenario{"defaults_start_at_15s_and_end_90s_after_the_last_match", 15, 90,
                 {{0, {kZoom}, P::starting, "Zoom", {}, {}},
                  {12, {kZoom}, P::starting, "Zoom", {}, {}},
                  {15, {kZoom}, P::in_meeting, "Zoom", "meeting_started", {}},
                  {30, {kZoom}, P::in_meeting, "Zoom", {}, {}},
                  {90, {}, P::in_meeting, "Zoom", {}, {}},
                  {119, {}, P::in_meeting, "Zoom", {}, {}},
                  {120, {}, P::idle, {}, "meeting_ended", 120}}},
        Scenario{"a_debounce_of_one_starts_on_the_second_pass", 1, 1,
                 {{0, {kZoom}, P::starting, "Zoom", {}, {}},
                  {3, {kZoom}, P::in_meeting, "Zoom", "meeting_started", {}},
                  {3, {}, P::in_meeting, "Zoom", {}, {}},
                  {4, {}, P::idle, {}, "meeting_ended", 4}}},
        Scenario{"starting_has_no_grace", 15, 90,
                 {{0, {kZoom}, P::starting, "Zoom", {}, {}},
                  {3, {}, P::idle, {}, {}, {}},
                  {6, {kZoom}, P::starting, "Zoom", {}, {}},
                  {20, {kZoom}, P::starting, "Zoom", {}, {}},
                  {21, {kZoom}, P::in_meeting, "Zoom", "meeting_started", {}}}},
        Scenario{"a_match_within_the_grace_restarts_it", 1, 90,
                 {{0, {kZoom}, P::starting, "Zoom", {}, {}},
                  {3, {kZoom}, P::in_meeting, "Zoom", "meeting_started", {}},
                  {63, {}, P::in_meeting, "Zoom", {}, {}},
                  {66, {kZoom}, P::in_meeting, "Zoom", {}, {}},
                  {150, {}, P::in_meeting, "Zoom", {}, {}},
                  {156, {}, P::idle, {}, "meeting_ended", 156}}},
        Scenario{"the_followed_app_is_kept_while_it_matches_and_the_last_one_ends", 1, 1,
                 {{0, {kTeams, kZoom}, P::starting, "Teams", {}, {}},
                  {3, {kZoom, kTeams}, P::in_meeting, "Teams", "meeting_started", {}},
                  {6, {kZoom}, P::in_meeting, "Zoom", {}, {}},
                  {9, {kTeams, kZoom}, P::in_meeting, "Zoom", {}, {}},
                  {12, {}, P::idle, {}, "meeting_ended", 12}}},
        Scenario{"nothing_matched_stays_idle", 15, 90, {{0, {}, P::idle, {}, {}, {}}, {3, {}, P::idle, {}, {}, {}}}}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace quarn::meeting_detector
