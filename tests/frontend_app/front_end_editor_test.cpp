// The audio editor in the running application: a stored recording opened in the editor from its
// page, a part of it trimmed through the form with Debian's ffmpeg, and the result opened as a new
// recording that the store holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "frontend_app/app_session.h"
#include "platform/child_process.h"
#include "store/store.h"

namespace quarn::host::gtk {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(FrontEndApplication, ARecordingTrimmedInTheEditorOpensAsANewRecording) {
    GTK_SESSION_OR_SKIP(session);
    FRONT_END_OR_SKIP();
    auto started = start_once(*session);
    ASSERT_TRUE(started) << started.error();

    // Ten seconds: tone, a silent gap, tone.
    const auto audio = session->data_dir() / "media" / "standup.wav";
    std::filesystem::create_directories(audio.parent_path());
    // The lavfi aevalsrc expression gives 0 between 3 s and 6 s and a 440 Hz sine at half
    // amplitude elsewhere, sampled at 48 kHz for 10 s.
    auto made = platform::run_child(
        {.program = "ffmpeg",
         .args = {"-y", "-v", "error", "-f", "lavfi", "-i",
                  "aevalsrc='if(between(t,3,6),0,0.5*sin(2*PI*440*t))':s=48000:d=10", "file:" + audio.string()}},
        {.timeout = 60s});
    ASSERT_TRUE(made && made->exit.success());
    const std::string id = "local:editor-standup";
    const auto collection = session->data_dir() / "local-transcriptions" / "index.json";
    // The recording is appended to the store's index as a completed 10000 ms record pointing at
    // the generated file, so the front end can open it by its id.
    auto records = local_store::read_records(collection);
    ASSERT_TRUE(records) << records.error();
    records->push_back({{"id", id},
                        {"title", "Standup"},
                        {"sourcePath", audio.string()},
                        {"durationMs", 10000},
                        {"status", "completed"},
                        {"createdAt", "2026-01-05T09:00:00.000Z"}});
    // The index folder is created before writing, since the collection may not exist yet in a
    // fresh data directory.
    std::filesystem::create_directories(collection.parent_path());
    ASSERT_TRUE(local_store::write_records(collection, *records));

    ASSERT_EQ(poll_page(*session, "main", "document.querySelector('.title-bar') !== null"), true)
        << "the main window never showed the front end";
    // The id is percent-encoded into the hash. Each wait polls every 50 ms up to 200 times, about
    // 10 s: first for the edit button, then for trim to become enabled. Doubled braces are how
    // fmt::format writes literal braces.
    auto opened = in_page(*session, "main", fmt::format(R"(
        location.hash = '#recordings/' + encodeURIComponent('{}');
        for (let i = 0; i < 200 && !document.querySelector('[data-action="edit-audio"]'); i++)
          await new Promise((r) => setTimeout(r, 50));
        document.querySelector('[data-action="edit-audio"]').click();
        const trim = () => document.querySelector('.editor [data-action="trim"]');
        // Enabled once the host said ffmpeg is there.
        for (let i = 0; i < 200 && !(trim() && !trim().disabled); i++) await new Promise((r) => setTimeout(r, 50));
        const set = (name, value) => {{
          const input = document.querySelector(`input[name="${{name}}"]`);
          input.value = value;
          input.dispatchEvent(new Event('input', {{ bubbles: true }}));
        }};
        set('start', '1.5');
        set('end', '0:08');
        await new Promise((r) => setTimeout(r, 100));
        return {{ hash: location.hash, enabled: !trim().disabled, kept: document.querySelector('.selection-length')?.textContent }};)",
                                                        id));
    // A start of 1.5 s and an end of 0:08 keep 8 − 1.5 = 6.5 s, shown as 0:06.5. The edit page is
    // the recording's hash plus /edit, with ':' encoded as %3A.
    EXPECT_EQ(opened["hash"], "#recordings/local%3Aeditor-standup/edit") << opened.dump();
    EXPECT_EQ(opened["enabled"], true) << opened.dump();
    EXPECT_EQ(opened["kept"], "Kept: 0:06.5") << opened.dump();
    keep_screenshot(*session, "main", "front-end-editor.png");

    // After trim is clicked, the script waits up to 600 × 50 ms for a recording page whose hash no
    // longer ends in /edit. It then waits up to 10 s for that page's player to report a duration
    // or an error.
    auto trimmed = in_page(*session, "main", R"(
        document.querySelector('.editor [data-action="trim"]').click();
        const page = () => document.querySelector('.recording');
        for (let i = 0; i < 600 && !(page() && !location.hash.endsWith('/edit')); i++)
          await new Promise((r) => setTimeout(r, 50));
        const errors = [...document.querySelectorAll('.notice.error .notice-text')].map((e) => e.textContent);
        // The result plays in the window: its length comes from the media itself.
        const player = document.querySelector('.recording audio.player');
        for (let i = 0; i < 200 && player && !(player.duration > 0) && !player.error; i++)
          await new Promise((r) => setTimeout(r, 50));
        return { id: page()?.dataset.id ?? null, title: document.querySelector('.recording-title')?.textContent, errors,
                 playable: player ? player.duration : null, mediaError: player?.error?.code ?? null };)");
    ASSERT_TRUE(trimmed["id"].is_string()) << trimmed.dump();
    EXPECT_NE(trimmed["id"], id);
    EXPECT_EQ(trimmed["errors"], Json::array()) << trimmed.dump();
    // A missing or non-numeric duration is read as 0, so the check fails with the page's answer
    // printed instead of throwing.
    EXPECT_NEAR(trimmed["playable"].is_number() ? trimmed["playable"].get<double>() : 0.0, 6.5, 0.2) << trimmed.dump();
    auto after = local_store::read_records(collection);
    ASSERT_TRUE(after) << after.error();
    // The new record is found in the store by the id the page showed. Its stored duration must be
    // 6500 ms within 150, and its source file must exist.
    const auto stored = std::find_if(after->begin(), after->end(), [&](const auto& record) { return record["id"] == trimmed["id"]; });
    ASSERT_NE(stored, after->end()) << trimmed.dump();
    EXPECT_EQ((*stored)["title"], trimmed["title"]);
    EXPECT_NEAR((*stored)["durationMs"].get<double>(), 6500, 150);
    EXPECT_TRUE(std::filesystem::exists((*stored)["sourcePath"].get<std::string>()));
    keep_screenshot(*session, "main", "front-end-editor-result.png");
}

}  // namespace
}  // namespace quarn::host::gtk
