// A voice memo recorded from the window: the microphone of a private PulseAudio daemon hears
// espeak-ng's speech, the level meter moves, the memo is stopped, saved with a text, and the note
// shows with its player. Screenshots of each step are kept.

#include <gtest/gtest.h>

#include <string>

#include "frontend_app/app_session.h"
#include "support/pulse_daemon.h"

namespace quarn::host::gtk {
namespace {

using namespace testing;
using quarn::testing::PulseDaemon;

TEST(FrontEndApplication, AVoiceMemoIsRecordedSavedAndShown) {
    GTK_SESSION_OR_SKIP(session);
    FRONT_END_OR_SKIP();
    // A private PulseAudio daemon is started and used by this process, so the microphone the app
    // records from belongs to that daemon.
    auto pulse = PulseDaemon::start();
    ASSERT_TRUE(pulse) << "no PulseAudio daemon could start: " << pulse.error();
    (*pulse)->use_in_this_process();
    // The spoken sentence is written as a WAV in the daemon's directory, to be played into the
    // microphone once the memo is recording.
    auto speech = quarn::testing::make_speech_wav((*pulse)->dir(), "An idea for the next meeting, recorded as a voice memo.");
    ASSERT_TRUE(speech) << speech.error();
    auto started = start_once(*session);
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ(poll_page(*session, "main", "document.querySelector('.title-bar') !== null"), true);

    // Recording starts from the inspiration page. The stop button appearing is taken as the sign
    // that the memo is recording.
    auto recording = in_page(*session, "main", R"(
        location.hash = '#inspiration';
        for (let i = 0; i < 200 && !document.querySelector('[data-action="record-memo"]'); i++) await new Promise((r) => setTimeout(r, 50));
        document.querySelector('[data-action="record-memo"]').click();
        for (let i = 0; i < 200 && !document.querySelector('[data-action="stop-memo"]'); i++) await new Promise((r) => setTimeout(r, 50));
        return { recording: !!document.querySelector('[data-action="stop-memo"]'),
                 errors: [...document.querySelectorAll('.notice.error .notice-text')].map((e) => e.textContent) };)");
    ASSERT_EQ(recording["recording"], true) << recording.dump();
    // paplay sends the speech to the micbus device. Meanwhile the page samples the level meter
    // every 50 ms, up to 400 times. It stops early once the loudest value passed 0.01 and the
    // elapsed clock reads 0:03 or later.
    auto player = (*pulse)->launch({"paplay", "--device=micbus", speech->string()});
    auto heard = in_page(*session, "main", R"(
        let loudest = 0;
        for (let i = 0; i < 400; i++) {
          const meter = document.querySelector('meter.level');
          loudest = Math.max(loudest, meter ? meter.value : 0);
          if (loudest > 0.01 && /0:0[3-9]|0:[1-5]/.test(document.querySelector('[data-field="memo-elapsed"]')?.textContent ?? '')) break;
          await new Promise((r) => setTimeout(r, 50));
        }
        return { loudest, elapsed: document.querySelector('[data-field="memo-elapsed"]')?.textContent };)");
    EXPECT_GT(heard["loudest"].get<double>(), 0.01) << heard.dump();
    keep_screenshot(*session, "main", "front-end-inspiration-recording.png");

    // Stopping waits for the memo to be ready. The text is set with a bubbling input event so the
    // form sees it. After saving, the script waits for the new list item's audio to reach
    // readyState 1, so its duration can be read.
    auto saved = in_page(*session, "main", R"(
        document.querySelector('[data-action="stop-memo"]').click();
        for (let i = 0; i < 200 && !document.querySelector('[data-field="memo-ready"]'); i++) await new Promise((r) => setTimeout(r, 50));
        const text = document.querySelector('textarea[name="text"]');
        text.value = 'Meeting idea';
        text.dispatchEvent(new Event('input', { bubbles: true }));
        document.querySelector('[data-action="save"]').click();
        for (let i = 0; i < 200 && !document.querySelector('li.inspiration audio'); i++) await new Promise((r) => setTimeout(r, 50));
        const audio = document.querySelector('li.inspiration audio');
        for (let i = 0; i < 200 && audio && audio.readyState < 1; i++) await new Promise((r) => setTimeout(r, 50));
        return { text: document.querySelector('li.inspiration .inspiration-text')?.textContent,
                 duration: audio ? audio.duration : null,
                 errors: [...document.querySelectorAll('.notice.error .notice-text')].map((e) => e.textContent) };)");
    EXPECT_EQ(saved["text"], "Meeting idea") << saved.dump();
    // Over 2 s of saved audio shows the memo kept seconds of the played speech, not only its first
    // moment.
    EXPECT_GT(saved["duration"].get<double>(), 2.0) << saved.dump();
    EXPECT_EQ(saved["errors"], Json::array()) << saved.dump();
    keep_screenshot(*session, "main", "front-end-inspiration-saved.png");
}

}  // namespace
}  // namespace quarn::host::gtk
