// The detector against a private PulseAudio daemon: a player running under a configured name.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "support/pulse_daemon.h"
#include "support/peer.h"
#include "meeting_detector/meeting_detector.h"

namespace quarn::meeting_detector {
namespace {

using namespace std::chrono_literals;

class Events {
public:
    EventEmitter emitter() {
        return [this](std::string_view, const nlohmann::ordered_json& payload) {
            std::lock_guard lock(m_mutex);
            m_payloads.push_back(payload);
            m_arrived.notify_all();
        };
    }
    // The count-th payload (from 1), waiting at most `limit` for it.
    std::optional<nlohmann::ordered_json> wait_for(std::size_t count, std::chrono::seconds limit) {
        std::unique_lock lock(m_mutex);
        if (!m_arrived.wait_for(lock, limit, [&] { return m_payloads.size() >= count; })) return std::nullopt;
        return m_payloads[count - 1];
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<nlohmann::ordered_json> m_payloads;
};

TEST(DetectorOnPulseAudio, APlayerUnderAConfiguredNameStartsAndEndsAMeeting) {
    auto started = testing::PulseDaemon::start();
    if (!started) QUARN_PEER_MISSING("no PulseAudio daemon for this test: " + started.error());
    auto& daemon = **started;
    daemon.use_in_this_process();
    auto player_exe = daemon.dir() / "MeetingCall";
    std::filesystem::copy_file("/usr/bin/pacat", player_exe);

    auto handle = std::make_shared<MeetingDetectorHandle>();
    handle->set_config({true, 1, 1, {{"call", "Meeting Call", {}, {"meetingcall.exe"}}}});
    Events events;
    auto detector = spawn_detector(handle, platform::make_pulse_audio_backend("quarn-test"), events.emitter(), {200ms});
    ASSERT_TRUE(detector);

    auto player = daemon.launch({player_exe.string(), "--playback", "--device=speakers", "/dev/zero"});
    auto meeting = events.wait_for(1, 15s);
    ASSERT_TRUE(meeting) << "no meeting_started";
    EXPECT_EQ((*meeting)["type"], "meeting_started");
    EXPECT_EQ((*meeting)["appId"], "call");
    EXPECT_EQ((*meeting)["appName"], "Meeting Call");
    EXPECT_EQ(handle->snapshot().phase, MeetingPhase::in_meeting);

    player.reset();
    auto ended = events.wait_for(2, 15s);
    ASSERT_TRUE(ended) << "no meeting_ended";
    EXPECT_EQ((*ended)["type"], "meeting_ended");
    EXPECT_EQ((*ended)["appName"], "Meeting Call");
    EXPECT_GE((*ended)["durationSecs"].get<int>(), 2);
    EXPECT_EQ(handle->snapshot().phase, MeetingPhase::idle);
}

}  // namespace
}  // namespace quarn::meeting_detector
