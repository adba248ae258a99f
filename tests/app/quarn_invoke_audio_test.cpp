// The device list and the meeting detector through `quarn invoke`.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/quarn_process.h"
#include "support/pulse_daemon.h"
#include "support/peer.h"

namespace quarn::app {
namespace {

using nlohmann::json;
using testing::invoke;
using testing::invoke_error;
using testing::QuarnProcess;

json start_request() {
    // The sessionId s1 names the recovery folder that the start test checks was never created.
    return {{"request",
             {{"sessionId", "s1"}, {"title", "Call"}, {"sourceLanguage", "en"}, {"targetLanguage", "zh"},
              {"epoch", 1}, {"connections", json::array()}, {"audioSources", {"mic", "system"}}}}};
}

TEST(QuarnInvokeAudio, WithoutASoundServerTheDeviceListIsEmpty) {
    QuarnProcess quarn;
    // A socket path that does not exist under the test's data home, so no sound server can answer.
    quarn.set_env("PULSE_SERVER", "unix:" + (quarn.data_home() / "no-such-socket").string());
    EXPECT_EQ(invoke(quarn, "live_translation_audio_devices"),
              (json{{"inputs", json::array()}, {"outputs", json::array()}, {"defaultInput", nullptr},
                    {"defaultOutput", nullptr}}));
}

// The advice points at this system's sound server, whether it is gone or no longer answers.
TEST(QuarnInvokeAudio, AStartWithoutAnAnsweringSoundServerSaysWhatToCheck) {
    auto daemon = quarn::testing::PulseDaemon::start();
    // The test is skipped, with the reason, when no PulseAudio daemon can be started.
    if (!daemon) QUARN_PEER_MISSING("no PulseAudio daemon for this test: " + daemon.error());
    // false points at a missing socket; true points at the live daemon frozen so that it stops
    // answering; both must yield the same advice.
    for (bool frozen : {false, true}) {
        QuarnProcess quarn;
        quarn.set_env("PULSE_SERVER", frozen ? (*daemon)->client_env().at("PULSE_SERVER")
                                             : "unix:" + (quarn.data_home() / "no-such-socket").string());
        (*daemon)->freeze(frozen);
        // The daemon is unfrozen right after the call, so the next pass and the daemon's shutdown
        // find it answering again.
        std::string error = invoke_error(quarn, "live_translation_start", start_request());
        (*daemon)->freeze(false);
        EXPECT_TRUE(error.starts_with("无法读取音频设备：声音服务器没有响应（")) << error;
        EXPECT_TRUE(error.ends_with("请确认 PulseAudio（或 PipeWire）声音服务正在运行后重试。")) << error;
        // The advice must not mention the other platform.
        EXPECT_EQ(error.find("Windows"), std::string::npos) << error;
        // A failed start leaves no recovery folder for session s1.
        EXPECT_FALSE(std::filesystem::exists(quarn.app_data() / "live-translations" / "recovery" / "s1"));
    }
}

TEST(QuarnInvokeAudio, ListsTheSoundServersDevices) {
    auto daemon = quarn::testing::PulseDaemon::start();
    if (!daemon) QUARN_PEER_MISSING("no PulseAudio daemon for this test: " + daemon.error());
    QuarnProcess quarn;
    quarn.set_env("PULSE_SERVER", (*daemon)->client_env().at("PULSE_SERVER"));
    auto devices = invoke(quarn, "live_translation_audio_devices");
    // The defaults and device ids checked here are the ones the started test daemon is expected to
    // offer.
    EXPECT_EQ(devices["defaultInput"], "mic");
    EXPECT_EQ(devices["defaultOutput"], "speakers");
    ASSERT_EQ(devices["inputs"].size(), 1u) << devices;
    EXPECT_EQ(devices["inputs"][0]["id"], "mic");
    EXPECT_EQ(devices["inputs"][0]["isDefault"], true);
    std::vector<std::string> outputs;
    for (const auto& output : devices["outputs"]) outputs.push_back(output["id"]);
    // Order matters: speakers before micbus.
    EXPECT_EQ(outputs, (std::vector<std::string>{"speakers", "micbus"}));
}

TEST(QuarnInvokeMeetingDetector, SetConfigAnswersTheStateAndANewProcessStartsIdle) {
    QuarnProcess quarn;
    json config{{"enabled", true},
                {"startDebounceSecs", 5},
                {"apps", {{{"id", "zoom"}, {"name", "Zoom"}, {"processNames", {"zoom"}}}}}};
    json enabled{{"enabled", true}, {"phase", "idle"}, {"app", nullptr}, {"meetingStartedAt", nullptr}};
    // The set call answers with the resulting state: enabled, idle, and no app or start time.
    EXPECT_EQ(invoke(quarn, "meeting_detector_set_config", {{"config", config}}), enabled);
    // The configuration lives in memory only: the front end sends it again after every start.
    json idle{{"enabled", false}, {"phase", "idle"}, {"app", nullptr}, {"meetingStartedAt", nullptr}};
    EXPECT_EQ(invoke(quarn, "meeting_detector_get_state"), idle);
}

}  // namespace
}  // namespace quarn::app
