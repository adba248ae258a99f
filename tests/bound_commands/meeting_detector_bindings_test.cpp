// The meeting detector as start-up wires it: its managed state behind the two commands, its
// thread started by the setup hook with events going to the windows, and stopped at exit.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "bound_commands/bound_app.h"

namespace quarn::shell {
namespace {

using namespace std::chrono_literals;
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

// Polls (at most 20 s) until `ready` holds.
bool eventually(const std::function<bool()>& ready) {
    for (int i = 0; i < 200; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return ready();
}

// A child process that an audio session can point at.
class Sleeper {
public:
    Sleeper() {
        std::string program = "/bin/sleep", seconds = "60";
        char* argv[] = {program.data(), seconds.data(), nullptr};
        if (::posix_spawn(&m_pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) m_pid = -1;
    }
    ~Sleeper() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(m_pid); }

private:
    pid_t m_pid = -1;
};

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
    Sleeper meeting_app;
    ASSERT_GT(meeting_app.pid(), 0u);
    sound->set_sessions({{meeting_app.pid(), platform::AudioFlow::capture}});
    ASSERT_TRUE(launch());
    EXPECT_TRUE(eventually([] { return thread_named("meeting-detecto"); }));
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
    })) << "no meeting-detector-event";
    EXPECT_EQ(event["type"], "meeting_started");
    EXPECT_EQ(event["appId"], "sleep");
    EXPECT_EQ(Json::parse(call("meeting_detector_get_state", Json::object()).json)["phase"], "in_meeting");

    finish();
    EXPECT_FALSE(thread_named("meeting-detecto"));
}

}  // namespace
}  // namespace quarn::shell
