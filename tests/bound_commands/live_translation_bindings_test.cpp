// The live session as start-up wires it: its commands answer in their listed member order, an
// exit without a code is refused while a session records, and the tray may offer recording.

#include <gtest/gtest.h>

#include "bound_commands/bound_app.h"
#include "logging/logging.h"
#include "shell/shell.h"

namespace quarn {
namespace live_translation {
// Only declared here; the fixture calls it to add the live session's commands to the registry that
// BoundApp has already filled.
void register_commands(shell::Registry& registry);
}

namespace shell {
namespace {

using testing::error_json;
namespace fs = std::filesystem;
using platform::AudioFlow;
using platform::AudioRole;

class BoundLiveTranslation : public testing::BoundApp {
protected:
    BoundLiveTranslation() {
        live_translation::register_commands(*registry);
        // Adds one capture device with id "mic" and makes it the default capture device for the
        // communications role; start_request names that same id in its audioSources list.
        sound->add_device({"mic", "Mic", AudioFlow::capture, 1, 48000, false});
        sound->set_default(AudioFlow::capture, AudioRole::communications, "mic");
    }
    // Builds a complete start request for the given id; every other field is fixed, so two
    // requests differ only in sessionId.
    static Json start_request(const std::string& id) {
        return {{"request",
                 {{"sessionId", id}, {"title", "T"}, {"sourceLanguage", "en"}, {"targetLanguage", "zh"}, {"epoch", 1},
                  {"connections", Json::array()}, {"audioSources", {"mic"}}}}};
    }
};

TEST_F(BoundLiveTranslation, ACodelessExitIsRefusedWhileASessionRecords) {
    ASSERT_TRUE(launch());
    auto control = app().state<LiveSessionControl>();
    ASSERT_TRUE(control);
    EXPECT_FALSE(control->is_active());
    EXPECT_TRUE(control->can_record());
    auto started = call("live_translation_start", start_request("bound"));
    ASSERT_TRUE(started.ok) << started.json;
    // Either state is accepted because the session may still be connecting or already recording
    // when the reply is made; the prefix pins the order of the first three members.
    EXPECT_TRUE(started.json.starts_with(R"({"state":"connecting","sessionId":"bound","epoch":1,)") ||
                started.json.starts_with(R"({"state":"recording","sessionId":"bound","epoch":1,)"))
        << started.json;
    EXPECT_TRUE(control->is_active());
    // A second start while a session is active does not take over: the reply still names the first
    // session.
    auto again = call("live_translation_start", start_request("other"));
    EXPECT_NE(again.json.find(R"("sessionId":"bound")"), std::string::npos) << again.json;
    EXPECT_EQ(call("live_translation_discard", {{"sessionId", "bound"}}).json,
              error_json("cannot discard the active live translation session"));
    // The capture must exist before the exit request so that the refusal's log line is recorded.
    logging::LineCapture capture;
    app().request_exit();
    finish();  // the request above is refused; finish's own exit(0) goes through and ends the capture
    bool refused = false;
    // Every captured line is scanned, and any one holding the refusal marker is enough.
    for (const auto& line : capture.lines()) refused |= line.find("Blocking app exit") != std::string::npos;
    EXPECT_TRUE(refused);
    // The session's recovery folder is left behind after finish, holding its track list.
    EXPECT_TRUE(fs::exists(data_dir() / "live-translations" / "recovery" / "bound" / "tracks.json"))
        << "quitting finishes the capture, so the folder can be recovered";
}

TEST_F(BoundLiveTranslation, ArgumentsAreCheckedBeforeTheHandlerRuns) {
    ASSERT_TRUE(launch());
    // Only sessionId is given, so decoding fails on the first missing field, title, and the reply
    // names it.
    auto refused = call("live_translation_start", {{"request", {{"sessionId", "x"}}}});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.json.find("missing field `title`"), std::string::npos) << refused.json;
    // A negative epoch is refused; only ok is checked, not the message.
    auto negative = call("live_translation_resume", {{"request", {{"sessionId", "x"}, {"epoch", -1}, {"connections", Json::array()}}}});
    EXPECT_FALSE(negative.ok);
    // With no session started, stop answers with an error and recoveries with an empty list.
    EXPECT_EQ(call("live_translation_stop", Json::object()).json, error_json("no live translation session"));
    EXPECT_EQ(call("live_translation_recoveries", Json::object()).json, "[]");
}

}  // namespace
}  // namespace shell
}  // namespace quarn
