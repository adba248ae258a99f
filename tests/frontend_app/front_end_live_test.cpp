// A live session as a user runs it: the provider's settings typed into the Live view (a plain
// ws:// address to another host refused), a session started there on a private PulseAudio daemon
// streaming to a scripted provider, its recognised text and translation in the subtitles strip,
// the recording island shown when main goes away, and the session stopped from the island and saved.

#include <gtest/gtest.h>

#include <string>

#include "frontend_app/app_session.h"
#include "support/eventually.h"
#include "support/pulse_daemon.h"
#include "support/websocket_server.h"
#include "support/peer.h"

namespace quarn::host::gtk {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using quarn::testing::PulseDaemon;
using quarn::testing::ScriptedWebSocketServer;
using quarn::testing::WebSocketScript;
using quarn::testing::WebSocketStep;

// Sets a field of the settings form as typing does.
std::string type_into(const std::string& name, const std::string& value) {
    // The value goes through Json dump, so it lands as an escaped JavaScript string literal; the
    // name is pasted into the selector as it is. The bubbling input event lets listeners above the
    // field see the change.
    return "{ const field = document.querySelector('.live-settings [name=\"" + name + "\"]'); field.value = " +
           Json(value).dump() + "; field.dispatchEvent(new Event('input', { bubbles: true })); }\n";
}

// Read after each save to collect the settings form's validation messages.
const std::string kFieldErrors =
    "[...document.querySelectorAll('.live-settings .field-error')].map((e) => e.textContent)";

TEST(FrontEndApplication, ASessionStartedFromTheLiveViewShowsTranslatedSubtitles) {
    GTK_SESSION_OR_SKIP(session);
    FRONT_END_OR_SKIP();
    auto pulse = PulseDaemon::start();
    if (!pulse) QUARN_PEER_MISSING("no PulseAudio daemon could start: " + pulse.error());
    (*pulse)->use_in_this_process();
    // Each connection to the scripted provider goes through these steps. It first waits for one
    // message from the client. It then sends a recognised and a translated result for the same
    // span and task. Last, it waits for voiceEnd and closes with code 1000.
    ScriptedWebSocketServer provider([](const quarn::testing::RecordedRequest&) {
        return WebSocketScript::play(
            {WebSocketStep::receive(),
             WebSocketStep::text(R"({"method":"recognizedResult","asr":"good morning everyone","startTs":0,"endTs":900,"taskId":"t1"})"),
             WebSocketStep::text(R"({"method":"translatedResult","trans":"大家早上好","startTs":0,"endTs":900,"taskId":"t1"})"),
             WebSocketStep::await_text("voiceEnd"), WebSocketStep::close(1000)});
    });
    auto started = start_once(*session);
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ(poll_page(*session, "main", "document.querySelector('.title-bar') !== null"), true);

    // A plain address to another computer would carry the key in the clear: the form refuses it.
    auto refused = in_page(*session, "main",
                           "location.hash = '#live';\n" +
                               when_present(".live-settings [name=\"endpoint\"]",
                                            type_into("endpoint", "ws://speech.example.com/live") +
                                                "document.querySelector('[data-action=\"save-settings\"]').click();\n"
                                                "await new Promise((r) => setTimeout(r, 100));\n"
                                                "return { errors: " + kFieldErrors + ", saved: localStorage.getItem('quarn.live.provider') };"));
    EXPECT_EQ(refused["errors"], Json::array({"Enter a wss:// address, or ws:// to 127.0.0.1 or localhost."})) << refused.dump();
    EXPECT_TRUE(refused["saved"].is_null()) << refused.dump();

    // Nothing to save without a key typed in; the session then starts without one.
    auto saved = in_page(*session, "main",
                         type_into("endpoint", provider.url("/live")) + type_into("sourceLanguage", "en") +
                             type_into("targetLanguage", "zh") +
                             "const system = document.querySelector('[name=\"source-system\"]');\n"
                             "if (system.checked) system.click();\n"
                             "await new Promise((r) => setTimeout(r, 50));\n"
                             "document.querySelector('[data-action=\"save-settings\"]').click();\n"
                             "await new Promise((r) => setTimeout(r, 100));\n"
                             "return { errors: " + kFieldErrors + ", keySaveDisabled: document.querySelector('[data-action=\"save-key\"]').disabled,"
                             " saved: JSON.parse(localStorage.getItem('quarn.live.provider')) };");
    // The system-audio source was unchecked if it was on, so the stored audioSources is just mic.
    // With no key typed, the key's save button stays disabled, and the dump check shows no apiKey
    // anywhere in the answer.
    EXPECT_EQ(saved["errors"], Json::array()) << saved.dump();
    EXPECT_EQ(saved["keySaveDisabled"], true);
    EXPECT_EQ(saved["saved"]["audioSources"], Json::array({"mic"})) << saved.dump();
    EXPECT_EQ(saved.dump().find("apiKey"), std::string::npos) << "no key beside the settings: " << saved.dump();

    // The microphone of the private daemon is listed before the session starts.
    ASSERT_EQ(poll_page(*session, "main", "document.querySelectorAll('[name=\"mic-device\"] option').length > 1"), true);
    // The subtitles action is clicked before start; the provider's results are then read from the
    // live-subtitles page, not from main.
    in_page(*session, "main",
            "document.querySelector('[data-action=\"subtitles\"]').click();\n"
            "document.querySelector('[data-action=\"start\"]').click(); return true;");
    // The expression answers null until a segment has a translated part, which keeps poll_page
    // waiting. It then answers the recognised text, the translation and the live state.
    auto shown = poll_page(*session, "live-subtitles", R"((() => {
        const line = document.querySelector('.subtitles .segment');
        const translated = line && line.querySelector('.translated');
        return translated ? { recognized: line.querySelector('.recognized').textContent, translated: translated.textContent,
                              state: document.querySelector('.live-state').textContent } : null;
      })())");
    // On failure the message gathers main's state and notices, whether the subtitles window
    // exists, its text, and how many messages and connections the provider saw.
    ASSERT_TRUE(shown.is_object()) << "no subtitles arrived; main shows "
                                   << in_page(*session, "main", "return { state: document.querySelector('.live-state')?.textContent,"
                                                                " notices: [...document.querySelectorAll('.notice')].map((e) => e.textContent),"
                                                                " windows: [...document.querySelectorAll('x')].length };").dump()
                                   << "; subtitles window " << session->host().has_window("live-subtitles") << " shows "
                                   << session->script("live-subtitles", "return document.body.innerText;").value_or("?")
                                   << "; the provider had " << provider.received().size() << " messages, "
                                   << provider.upgrades().size() << " connections";
    EXPECT_EQ(shown["recognized"], "good morning everyone");
    EXPECT_EQ(shown["translated"], "大家早上好");
    EXPECT_EQ(shown["state"], "Recording");
    keep_screenshot(*session, "live-subtitles", "front-end-live-subtitles.png");

    // Main goes to the island, which shows the session; its stop ends it.
    in_page(*session, "main", "document.querySelector('[data-action=\"to-island\"]').click(); return true;");
    ASSERT_EQ(poll_page(*session, "recording-island", "document.querySelector('[data-action=\"stop\"]') !== null"), true);
    // The island's visibility is waited for up to 10 s after its stop button appears. Main must be
    // hidden, and an unknown visibility is read as visible, so the check fails.
    ASSERT_TRUE(::quarn::testing::eventually([&] { return session->host().is_visible("recording-island").value_or(false); }, 10s));
    EXPECT_FALSE(session->host().is_visible("main").value_or(true));
    keep_screenshot(*session, "recording-island", "front-end-live-island.png");
    in_page(*session, "recording-island", "document.querySelector('[data-action=\"stop\"]').click(); return true;");
    // The '|| null' turns false into null, so poll_page keeps waiting until the state reads Not
    // recording. The island must then be hidden, with unknown visibility again counted as visible.
    EXPECT_EQ(poll_page(*session, "live-subtitles",
                        "document.querySelector('.live-state').textContent === 'Not recording' || null"),
              true);
    EXPECT_FALSE(session->host().is_visible("recording-island").value_or(true));
}

}  // namespace
}  // namespace quarn::host::gtk
