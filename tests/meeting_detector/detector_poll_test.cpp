// Passes over the scripted backend with real processes behind the session pids, the handle and
// its commands, and the detector thread.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "logging/logging.h"
#include "meeting_detector/detector_loop.h"
#include "platform/audio_backend_scripted.h"

namespace quarn::meeting_detector {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

// A running copy of `sleep` under a chosen executable name.
class NamedProcess {
public:
    // The copy sits in a per-pid temporary folder, so the detector sees a process whose executable
    // name is the one given.
    explicit NamedProcess(const std::string& name) {
        m_dir = std::filesystem::temp_directory_path() / ("quarn-md-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::create_directories(m_dir);
        auto exe = m_dir / name;
        std::filesystem::copy_file("/bin/sleep", exe, std::filesystem::copy_options::overwrite_existing);
        std::string program = exe.string(), seconds = "30";
        char* argv[] = {program.data(), seconds.data(), nullptr};
        // If spawning fails, m_pid stays -1 and the destructor kills nothing.
        if (::posix_spawn(&m_pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) m_pid = -1;
    }
    // Killing and then waiting reaps the child before its folder is removed.
    ~NamedProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(m_pid); }

private:
    std::filesystem::path m_dir;
    pid_t m_pid = -1;
};

struct Emitted {
    std::vector<nlohmann::ordered_json> payloads;
    EventEmitter emitter() {
        // The lambda captures this, so Emitted must outlive every pass that uses it, and each
        // event must carry this name.
        return [this](std::string_view event, const nlohmann::ordered_json& payload) {
            EXPECT_EQ(event, "meeting-detector-event");
            payloads.push_back(payload);
        };
    }
};

// Fields are enabled, a debounce of 0 seconds, a grace of 0 seconds, then apps as id, display
// name, bundles and process names.
DetectorConfig zoom_config(bool enabled = true) {
    return {enabled, 0, 0, {{"zoom", "Zoom", {}, {"Zoom.exe"}}, {"teams", "Teams", {}, {"teams"}}}};
}

// A clock that moves only when told to.
struct ManualClock {
    // utc starts at 1'700'000'000 seconds, which is 2023-11-14T22:13:20+00:00, so an advance of
    // 1000 ms yields 22:13:21.
    std::chrono::steady_clock::time_point steady{std::chrono::hours(1)};
    std::chrono::system_clock::time_point utc{std::chrono::seconds(1'700'000'000)};

    // Both clocks move by the same amount so elapsed steady time and reported UTC times agree.
    void advance(std::chrono::milliseconds by) {
        steady += by;
        utc += by;
    }
    DetectorClock clock() {
        return {[this] { return steady; }, [this] { return utc; }};
    }
};

// A handle, a scripted backend with these sessions, a hand-driven clock and the memory of the
// passes run so far.
struct Passes {
    Passes(std::vector<platform::AudioSession> sessions, DetectorConfig config) {
        backend.set_sessions(std::move(sessions));
        handle.set_config(std::move(config));
    }
    // memory persists across runs, so each pass sees the phase and timings left by the previous
    // one.
    void run() { poll_once(handle, backend, emitted.emitter(), memory, time.clock()); }

    // The structured binding in the tests depends on this member order.
    platform::ScriptedAudioBackend backend;
    MeetingDetectorHandle handle;
    Emitted emitted;
    PollMemory memory;
    ManualClock time;
};

TEST(DetectorHandle, StartsDisabledAndIdleAndAnswersTheStateAsJson) {
    MeetingDetectorHandle handle;
    auto state = meeting_detector_get_state(handle);
    ASSERT_TRUE(state);
    // The JSON keeps members in this order.
    EXPECT_EQ(state->dump(), R"({"enabled":false,"phase":"idle","app":null,"meetingStartedAt":null})");
}

TEST(DetectorHandle, SetConfigLogsItAndAnswersTheStateBeforeAnyPass) {
    logging::LineCapture lines;
    MeetingDetectorHandle handle;
    // The state reflects the new config even though no pass has run yet.
    auto state = meeting_detector_set_config(handle, zoom_config());
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["enabled"], true);
    EXPECT_EQ((*state)["phase"], "idle");
    EXPECT_THAT(lines.lines(), Contains(HasSubstr(
                                   "[quarn_app::meeting_detector] Meeting detector config: enabled=true debounce=0s "
                                   "grace=0s apps=[zoom(Zoom) bundles=[] names=[\"Zoom.exe\"], teams(Teams) bundles=[] "
                                   "names=[\"teams\"]]")));
}

TEST(DetectorPass, AConfiguredProcessStartsAndEndsAMeeting) {
    NamedProcess zoom("zoom");
    // The same process appears with two flows but is sampled as one active entry.
    Passes passes({{zoom.pid(), platform::AudioFlow::render}, {zoom.pid(), platform::AudioFlow::capture}}, zoom_config());
    auto& [backend, handle, emitted, memory, time] = passes;
    logging::LineCapture lines;

    // The first matching pass only moves the phase to starting and emits nothing.
    passes.run();
    EXPECT_EQ(handle.snapshot().phase, MeetingPhase::starting);
    EXPECT_EQ(handle.snapshot().app, "Zoom");
    time.advance(999ms);  // the debounce counts whole seconds, at least one
    passes.run();
    EXPECT_TRUE(emitted.payloads.empty());
    // At 1000 ms the debounce is met, so this pass emits meeting_started at utc 22:13:21.
    time.advance(1ms);
    passes.run();
    ASSERT_EQ(emitted.payloads.size(), 1u);
    EXPECT_EQ(emitted.payloads[0]["type"], "meeting_started");
    EXPECT_EQ(emitted.payloads[0]["appName"], "Zoom");
    EXPECT_EQ(emitted.payloads[0]["detectedAt"], "2023-11-14T22:13:21+00:00");
    EXPECT_EQ(handle.snapshot().meeting_started_at, emitted.payloads[0]["detectedAt"].get<std::string>());

    backend.set_sessions({});
    // With a grace of 0 the first empty pass ends the meeting, 2500 ms after the first match,
    // which is reported as 2 whole seconds.
    time.advance(1500ms);
    passes.run();
    ASSERT_EQ(emitted.payloads.size(), 2u);
    EXPECT_EQ(emitted.payloads[1]["type"], "meeting_ended");
    EXPECT_EQ(emitted.payloads[1]["appId"], "zoom");
    EXPECT_EQ(emitted.payloads[1]["durationSecs"], 2) << "from the first matching pass";
    // A nonzero millisecond part is printed, here .500.
    EXPECT_EQ(emitted.payloads[1]["detectedAt"], "2023-11-14T22:13:22.500+00:00");
    EXPECT_EQ(emitted.payloads[1].dump(),
              R"({"type":"meeting_ended","appId":"zoom","appName":"Zoom","detectedAt":"2023-11-14T22:13:22.500+00:00",)"
              R"("durationSecs":2})")
        << "members in the event's own order";
    EXPECT_EQ(handle.snapshot().phase, MeetingPhase::idle);

    auto all = lines.lines();
    EXPECT_THAT(all, Contains(HasSubstr("Meeting detector enabled, sampling active audio processes")));
    EXPECT_THAT(all, Contains(HasSubstr(fmt::format("Meeting detector sample: active=[pid={} bundle=- name=zoom] matched=[zoom]", zoom.pid()))));
    EXPECT_THAT(all, Contains(HasSubstr("Meeting detector phase: idle -> starting")));
    EXPECT_THAT(all, Contains(HasSubstr("Meeting detector phase: starting -> in_meeting")));
    EXPECT_THAT(all, Contains(HasSubstr("Meeting detector: meeting_started (Zoom)")));
    EXPECT_THAT(all, Contains(HasSubstr("Meeting detector phase: in_meeting -> idle")));
    // Only the matched sample and the later empty sample are logged, because the repeat in between
    // is unchanged.
    EXPECT_EQ(std::ranges::count_if(all, [](auto& l) { return l.find("Meeting detector sample:") != std::string::npos; }), 2)
        << "an unchanged sample is logged once";
}

TEST(DetectorPass, OwnProcessHelpersAndUnconfiguredProcessesNeverMatch) {
    NamedProcess helper("quarn-audio-capture");
    NamedProcess other("vlc");
    auto config = zoom_config();
    // This app names the test binary, the helper and "vlc.exe", so only exclusion can keep the
    // first two from matching.
    config.apps.push_back({"all", "All", {}, {"test_meeting_detector", "quarn-audio-capture", "vlc.exe"}});
    Passes passes({{static_cast<std::uint32_t>(::getpid()), platform::AudioFlow::render},
                   {helper.pid(), platform::AudioFlow::render},
                   {other.pid(), platform::AudioFlow::render},
                   {999999999, platform::AudioFlow::render}},
                  config);
    logging::LineCapture lines;

    passes.run();

    // The test's own process and the helper are skipped despite matching names, so "All" comes
    // only from vlc.
    EXPECT_EQ(passes.handle.snapshot().app, "All") << "only vlc is left to match";
    EXPECT_THAT(lines.lines(), Contains(HasSubstr(fmt::format("sample: active=[pid={} bundle=- name=vlc] matched=[all]", other.pid()))));
}

TEST(DetectorPass, DisablingResetsWithoutAnEventAndLogsTheChangeOnce) {
    // A process named "Zoom" also matches the configured "Zoom.exe".
    NamedProcess zoom("Zoom");
    Passes passes({{zoom.pid(), platform::AudioFlow::render}}, zoom_config());
    logging::LineCapture lines;
    passes.run();
    ASSERT_EQ(passes.handle.snapshot().phase, MeetingPhase::starting);

    passes.handle.set_config(zoom_config(false));
    passes.run();
    // The second pass after disabling must not log the change again.
    passes.run();

    auto state = meeting_detector_get_state(passes.handle);
    EXPECT_EQ(state->dump(), R"({"enabled":false,"phase":"idle","app":null,"meetingStartedAt":null})");
    EXPECT_TRUE(passes.emitted.payloads.empty());
    EXPECT_EQ(std::ranges::count_if(lines.lines(), [](auto& l) { return l.ends_with("Meeting detector disabled"); }), 1);
}

TEST(DetectorPass, AFailingBackendIsAPassWithoutAMatch) {
    Passes passes({}, zoom_config());
    // A failing session query counts as a pass with no active sessions.
    passes.backend.fail_sessions("Connection refused");
    passes.run();
    EXPECT_EQ(passes.handle.snapshot().phase, MeetingPhase::idle);
}

TEST(DetectorThread, PollsOnItsOwnThreadUntilDestroyed) {
    NamedProcess teams("teams");
    auto backend = std::make_shared<platform::ScriptedAudioBackend>();
    backend->set_sessions({{teams.pid(), platform::AudioFlow::capture}});
    auto handle = std::make_shared<MeetingDetectorHandle>();
    handle->set_config(zoom_config());
    logging::LineCapture lines;

    // {20ms} is the polling interval, which the thread logs as 0.02s.
    auto thread = spawn_detector(handle, backend, [](std::string_view, const nlohmann::ordered_json&) {}, {20ms});
    ASSERT_TRUE(thread);
    // Waits up to 250 × 20 ms, 5 seconds, for a pass to leave idle.
    for (int i = 0; i < 250 && handle->snapshot().phase == MeetingPhase::idle; ++i) std::this_thread::sleep_for(20ms);
    // Destroying the thread handle stops polling, so the snapshot read afterwards no longer
    // changes.
    thread.reset();

    EXPECT_EQ(handle->snapshot().app, "Teams");
    EXPECT_THAT(lines.lines(), Contains(HasSubstr("Meeting detector polling every 0.02s")));
}

}  // namespace
}  // namespace quarn::meeting_detector
