// A new user's road through the recordings, in the real application: a spoken file is transcribed
// from the Transcribe view (by the test suite's stand-in whisper), the finished recording opens,
// its player loads through the loopback media endpoint and seeks to a segment, and a speaker is
// renamed. Screenshots of each step are kept.

#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "frontend_app/app_session.h"
#include "platform/child_process.h"
#include "store/store.h"
#include "support/fake_sidecars.h"
#include "support/pulse_daemon.h"

namespace quarn::host::gtk {
namespace {

using namespace testing;
using quarn::testing::PulseDaemon;
namespace fs = std::filesystem;

TEST(FrontEndApplication, ASpokenFileIsTranscribedFromTheWindowPlayedSeekedAndItsSpeakerRenamed) {
    GTK_SESSION_OR_SKIP(session);
    FRONT_END_OR_SKIP();
    // The daemon is started and used by this process before the app starts, giving the application
    // an audio server to work with.
    auto pulse = PulseDaemon::start();
    ASSERT_TRUE(pulse) << "no PulseAudio daemon could start: " << pulse.error();
    (*pulse)->use_in_this_process();
    auto started = start_once(*session);
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ(poll_page(*session, "main", "document.querySelector('.title-bar') !== null"), true);

    // The offline runtime and the default whisper model, as an installation leaves them.
    const fs::path data = session->data_dir();
    // Fake sidecars go under this app version's linux-x86_64 runtime folder, and a small file is
    // written under the default model's name, matching the layout an installation leaves.
    quarn::testing::install_fake_sidecars(data / "stt-runtimes" / ("v" + std::string(config::kAppVersion)) / "linux-x86_64");
    const fs::path model = data / "local-asr-models" / "whisper" / "large-v3-turbo-q5_0";
    fs::create_directories(model);
    ASSERT_TRUE(local_store::write_atomic(model / "ggml-large-v3-turbo-q5_0.bin", "model"));
    const fs::path spoken = session->root() / "spoken note.wav";
    // espeak-ng writes the sentence to a WAV whose name has a space. The page later shows that
    // name as the recording's title.
    auto made = platform::run_child(
        {.program = "espeak-ng", .args = {"-w", spoken.string(), "Quarn turns this spoken note into text, speaker by speaker."}},
        {.timeout = std::chrono::seconds(30)});
    ASSERT_TRUE(made && made->exit.success()) << (made ? made->err : made.error());

    // The path is typed as a JSON-dumped string so the space and any quotes survive. After start,
    // the script waits up to 30 s to land on a recording page, then up to 10 s more for its
    // segments.
    auto opened = in_page(*session, "main", R"(
        location.hash = '#transcribe';
        for (let i = 0; i < 200 && !document.querySelector('input[name="audio-path"]'); i++) await new Promise((r) => setTimeout(r, 50));
        const path = document.querySelector('input[name="audio-path"]');
        path.value = )" + Json(spoken.string()).dump() + R"(;
        path.dispatchEvent(new Event('input', { bubbles: true }));
        document.querySelector('[data-action="start"]').click();
        for (let i = 0; i < 600 && !location.hash.startsWith('#recordings/'); i++) await new Promise((r) => setTimeout(r, 50));
        for (let i = 0; i < 200 && document.querySelectorAll('.segments li').length === 0; i++) await new Promise((r) => setTimeout(r, 50));
        return {
          hash: location.hash,
          title: document.querySelector('.recording-title')?.textContent,
          times: [...document.querySelectorAll('.segment-time')].map((e) => e.textContent),
          speakers: [...document.querySelectorAll('.segment-speaker')].map((e) => e.textContent),
          errors: [...document.querySelectorAll('.notice.error .notice-text')].map((e) => e.textContent),
        };)");
    // The hash carries the local-prefixed id with ':' encoded as %3A. Two segments are expected,
    // both with the same speaker label.
    ASSERT_TRUE(opened["hash"].get<std::string>().starts_with("#recordings/local%3A")) << opened.dump();
    EXPECT_EQ(opened["title"], "spoken note.wav") << opened.dump();
    ASSERT_EQ(opened["times"].size(), 2u) << opened.dump();
    EXPECT_EQ(opened["speakers"], Json({"发言人1", "发言人1"})) << opened.dump();
    EXPECT_EQ(opened["errors"], Json::array()) << opened.dump();
    keep_screenshot(*session, "main", "front-end-recording.png");

    // The last segment seeks the player, which the loopback endpoint serves with byte ranges.
    auto played = in_page(*session, "main", R"(
        const audio = document.querySelector('audio[data-media]');
        for (let i = 0; i < 200 && audio.readyState < 1; i++) await new Promise((r) => setTimeout(r, 50));
        audio.muted = true;
        const segments = document.querySelectorAll('.segments li');
        segments[segments.length - 1].querySelector('.segment-text').click();
        for (let i = 0; i < 200 && !(audio.currentTime >= 1); i++) await new Promise((r) => setTimeout(r, 50));
        return { ready: audio.readyState, duration: audio.duration, time: audio.currentTime, error: audio.error && audio.error.message,
                 current: document.querySelector('.segments li.current')?.dataset.segment };)");
    // Clicking the last segment's text should move the player. A readyState of at least 1 and a
    // currentTime of at least 1 s show that the media loaded and the seek landed. The player is
    // muted before the seek.
    EXPECT_GE(played["ready"].get<int>(), 1) << played.dump();
    EXPECT_GT(played["duration"].get<double>(), 2.0) << played.dump();
    EXPECT_GE(played["time"].get<double>(), 1.0) << played.dump();
    EXPECT_TRUE(played["error"].is_null()) << played.dump();

    // The first rename button opens a name field. Submitting 'Ana' renames the speaker shared by
    // both segments, so both labels change.
    auto renamed = in_page(*session, "main", R"(
        document.querySelector('.speakers [data-action="rename-speaker"]').click();
        for (let i = 0; i < 100 && !document.querySelector('input[name="speaker-name"]'); i++) await new Promise((r) => setTimeout(r, 50));
        const input = document.querySelector('input[name="speaker-name"]');
        input.value = 'Ana';
        input.dispatchEvent(new Event('input', { bubbles: true }));
        input.form.requestSubmit();
        for (let i = 0; i < 100 && document.querySelector('.segment-speaker')?.textContent !== 'Ana'; i++) await new Promise((r) => setTimeout(r, 50));
        return [...document.querySelectorAll('.segment-speaker')].map((e) => e.textContent);)");
    EXPECT_EQ(renamed, Json({"Ana", "Ana"}));
    keep_screenshot(*session, "main", "front-end-recording-renamed.png");

    // Back on the list, the recording is there with its status.
    auto listed = in_page(*session, "main", when_present(".record-row", R"(
        return [...document.querySelectorAll('.record-row')].map((row) => row.querySelector('.status')?.textContent);)")
                                                           .insert(0, "location.hash = '#recordings';\n"));
    // The navigation to the list is put before when_present's script, so the hash changes before
    // the wait for rows. The one row's status reads Transcribed.
    EXPECT_EQ(listed, Json({"Transcribed"}));
}

}  // namespace
}  // namespace quarn::host::gtk
