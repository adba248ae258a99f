// The meeting detector as start-up wires it: its managed state behind the two commands, its
// thread started by the setup hook with events going to the windows, and stopped at exit.

#include <gtest/gtest.h>

#include <fstream>

#include "bound_commands/bound_app.h"
#include "shell/event_table.h"
#include "support/eventually.h"
#include "support/process.h"

namespace quarn::shell {
namespace {

using namespace std::chrono_literals;
using quarn::testing::eventually;
namespace fs = std::filesystem;

// Whether a thread of this process carries the name (as the system shortens it).
bool thread_named(const std::string& name) {
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm == name) return true;
    }
    return false;
}

class BoundMeetingDetector : public testing::BoundApp {};

TEST_F(BoundMeetingDetector, TheConfigurationSetIsTheOneRead) {
    ASSERT_TRUE(launch());
    EXPECT_EQ(Json::parse(call("meeting_detector_get_state", Json::object()).json),
              (Json{{"enabled", false}, {"phase", "idle"}, {"app", nullptr}, {"meetingStartedAt", nullptr}}));
    Json config{{"enabled", true}, {"apps", {{{"id", "zoom"}, {"name", "Zoom"}, {"processNames", {"zoom"}}}}}};
    auto set = call("meeting_detector_set_config", {{"config", config}});
    EXPECT_TRUE(set.ok) << set.json;
    EXPECT_EQ(call("meeting_detector_get_state", Json::object()).json, set.json);
    EXPECT_EQ(Json::parse(set.json)["enabled"], true);
}

TEST_F(BoundMeetingDetector, ADetectedMeetingReachesTheWindowsAndTheThreadStopsAtExit) {
    // A child process that the audio session can point at.
    quarn::testing::RunningProgram meeting_app;
    meeting_app.start({"sleep", "60"}, std::nullopt, 0ms);
    ASSERT_TRUE(meeting_app.running());
    sound->set_sessions({{static_cast<std::uint32_t>(meeting_app.pid()), platform::AudioFlow::capture}});
    ASSERT_TRUE(launch());
    EXPECT_TRUE(eventually([] { return thread_named("meeting-detecto"); }, 20s));
    Json config{{"enabled", true},
                {"startDebounceSecs", 1},
                {"apps", {{{"id", "sleep"}, {"name", "Sleep"}, {"processNames", {"sleep"}}}}}};
    auto set = call("meeting_detector_set_config", {{"config", config}});
    ASSERT_TRUE(set.ok) << set.json;

    // The detector samples every 3 s; the meeting starts on the pass after the debounce.
    Json event;
    ASSERT_TRUE(eventually([&] {
        for (const auto& record : windows->records())
            if (record.action == "emitted" && record.label == "main" && record.detail == "meeting-detector-event")
                event = Json::parse(record.payload);
        return !event.is_null();
    }, 20s)) << "no meeting-detector-event";
    EXPECT_EQ(event["type"], "meeting_started");
    EXPECT_EQ(event["appId"], "sleep");
    auto declared = check_event_payload("meeting-detector-event", event);
    EXPECT_TRUE(declared) << declared.error();
    EXPECT_EQ(Json::parse(call("meeting_detector_get_state", Json::object()).json)["phase"], "in_meeting");

    finish();
    EXPECT_FALSE(thread_named("meeting-detecto"));
}

}  // namespace
}  // namespace quarn::shell
