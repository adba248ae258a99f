// One job at a time, progress cycles, cancellation and ffmpeg's failures, with stand-in ffmpeg
// scripts that hold a run open, end it with a code or write a standard-error tail.

#include <signal.h>

#include "audio_editor/editor_test_support.h"
#include "core/clock.h"

namespace quarn::audio_editor::testing {
namespace {

using quarn::testing::eventually;

class Jobs : public EditorTest {
protected:
    void SetUp() override {
        EditorTest::SetUp();
        source = tone("a.wav", 1);
    }
    json trim_args() const { return {{"source", source.string()}, {"startSec", 0}, {"endSec", 1}}; }
    // The stand-in's process id once it runs.
    pid_t fake_pid() const {
        pid_t pid = 0;
        eventually([&] {
            std::string text = read_bytes(root / "ffmpeg-pid");
            if (text.empty() || text.back() != '\n') return false;
            pid = std::stoi(text);
            return true;
        });
        return pid;
    }
    fs::path held_output() const { return edits() / edit_files().at(0); }

    fs::path source;
};

// Each case's script decides ffmpeg's exit and standard error, and the expected text is both the
// call's error answer and the last progress detail.
TEST_F(Jobs, FfmpegsFailuresBecomeTheTextOfItsLastLines) {
    std::string twenty;
    for (int i = 1; i <= 20; ++i) twenty += fmt::format("echo 'line {}' >&2\n", i);
    std::string last_twelve;
    for (int i = 9; i <= 20; ++i) last_twelve += fmt::format("{}line {}", i > 9 ? " | " : "", i);
    // The cases cover these outcomes: blank lines are dropped, whitespace-only output leaves the
    // bare message, carriage returns split lines like newlines, and a process killed by a signal
    // still reports its last words.
    struct Case {
        std::string script, error;
    } cases[] = {
        {R"(printf 'a\n\nb\n' >&2; exit 1)", "FFmpeg 处理音频失败：a | b"},
        {"exit 1", "FFmpeg 处理音频失败"},
        {R"(printf '  \n\t\r\n' >&2; exit 2)", "FFmpeg 处理音频失败"},
        {twenty + "exit 1", "FFmpeg 处理音频失败：" + last_twelve},
        {R"(printf 'frame=1\rframe=2\rdisk full' >&2; exit 1)", "FFmpeg 处理音频失败：frame=1 | frame=2 | disk full"},
        {R"(echo 'killed' >&2; kill -9 $$)", "FFmpeg 处理音频失败：killed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // Every script first writes a partial output to $out, so each case also checks that a
        // failed job deletes what ffmpeg left.
        fake_ffmpeg(R"(echo 'half an output' > "$out"
)" + c.script);
        auto answer = call("audio_editor_trim", trim_args());
        EXPECT_EQ(answer.json, json(c.error).dump());
        EXPECT_EQ(progress().back()["phase"], "error");
        EXPECT_EQ(progress().back()["detail"], c.error);
        EXPECT_EQ(edit_files(), std::vector<std::string>{});  // the half-written output is gone
    }
    // A failed job stores nothing, even after six failures in a row.
    EXPECT_EQ(stored(), json::array());
}

TEST_F(Jobs, AProgramThatCannotStartIsReportedAsSuch) {
    quarn::testing::install_fake_sidecars(runtime());
    write_bytes(runtime() / "ffmpeg", "#!/no/such/interpreter\n");
    // With execute permission granted, the start fails only because the interpreter named in the
    // first line does not exist.
    fs::permissions(runtime() / "ffmpeg", fs::perms::owner_all);
    auto answer = call("audio_editor_trim", trim_args());
    const std::string error = json::parse(answer.json);
    EXPECT_TRUE(error.starts_with("无法启动 FFmpeg：")) << error;
    EXPECT_EQ(progress().back()["detail"], error);
}

TEST_F(Jobs, OneJobAtATimeAndRefusedCommandsDrawNoId) {
    fake_ffmpeg(kHeld);
    auto running = start("audio_editor_trim", trim_args());
    // Two "processing" events mean the job's own event and the runner's first cycle have arrived,
    // so the job is surely holding the slot.
    ASSERT_TRUE(eventually([&] { return count_phase("processing") >= 2; }));
    const auto before = progress().size();
    // One row per job kind, each as command name and arguments, so every kind is shown to be
    // refused while another runs.
    const json others[][2] = {
        {"audio_editor_trim", trim_args()},
        {"audio_editor_merge", {{"sources", {source.string(), source.string()}}}},
        {"audio_editor_remove_silence", {{"source", source.string()}}},
        {"audio_editor_enhance_voice", {{"source", source.string()}}},
    };
    for (const auto& other : others) {
        auto refused = call(other[0], other[1]);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.json, json("已有音频处理任务在进行中").dump());
    }
    // No event from the refused ones (the running job's cycles may add "processing").
    for (std::size_t i = before; i < progress().size(); ++i) EXPECT_EQ(progress()[i]["phase"], "processing");
    // Refused commands emit nothing, so the front event still carries the running job's id.
    const std::uint32_t first_id = progress().front()["jobId"];

    release();
    auto answer = finish_call(running);
    EXPECT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(progress().back()["phase"], "done");

    // The slot is free again as soon as the answer is there; the next job has the next id.
    fake_ffmpeg(R"(: > "$out")");
    EXPECT_TRUE(call("audio_editor_enhance_voice", {{"source", source.string()}}).ok);
    EXPECT_EQ(progress().back()["jobId"], first_id + 1);
}

TEST_F(Jobs, CancelEndsFfmpegAndLeavesNoOutput) {
    fake_ffmpeg(kHeld);
    auto running = start("audio_editor_trim", trim_args());
    // The pid is taken before cancelling, so the process can be probed after it should be gone.
    const pid_t pid = fake_pid();
    // An output file on disk shows ffmpeg got far enough to leave something for cancel to remove.
    ASSERT_TRUE(eventually([&] { return !edit_files().empty(); }));
    EXPECT_EQ(call("audio_editor_cancel", json::object()).json, "null");
    auto answer = finish_call(running);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, json("已取消").dump());
    EXPECT_EQ(progress().back(), (json{{"jobId", progress().front()["jobId"]}, {"phase", "error"}, {"detail", "cancelled"}}));
    EXPECT_EQ(edit_files(), std::vector<std::string>{});
    // Signal 0 only probes for existence; a nonzero return means no such process remains.
    EXPECT_NE(::kill(pid, 0), 0);  // ended and reaped, its group with it
    EXPECT_EQ(stored(), json::array());

    // The request does not outlive its job: the next one runs to its end.
    fake_ffmpeg(R"(: > "$out")");
    EXPECT_TRUE(call("audio_editor_trim", trim_args()).ok);
}

// Cancelling with no job running answers null and leaves no pending request for the next job.
TEST_F(Jobs, CancelWithoutAJobDoesNothing) {
    EXPECT_EQ(call("audio_editor_cancel", json::object()).json, "null");
    fake_ffmpeg(R"(: > "$out")");
    EXPECT_TRUE(call("audio_editor_trim", trim_args()).ok);
    EXPECT_EQ(progress().back()["phase"], "done");
}

TEST_F(Jobs, AMergeCancelledLeavesNoFileBehind) {
    fake_ffmpeg(kHeld);
    auto running = start("audio_editor_merge", {{"sources", {source.string(), source.string()}}});
    fake_pid();
    ASSERT_TRUE(eventually([&] { return !edit_files().empty(); }));
    call("audio_editor_cancel", json::object());
    EXPECT_EQ(finish_call(running).json, json("已取消").dump());
    EXPECT_EQ(edit_files(), std::vector<std::string>{});
}

TEST_F(Jobs, ProcessingEveryCycleOfTheClockWhileFfmpegRuns) {
    // The manual clock replaces real time, so the runner's 200 ms cycle moves only when the test
    // advances it.
    core::ManualClock manual;
    core::ScopedClock scoped(manual);
    fake_ffmpeg(kHeld);
    auto running = start("audio_editor_enhance_voice", {{"source", source.string()}});
    // The job's own first event and the runner's first cycle, at once.
    ASSERT_TRUE(eventually([&] { return count_phase("processing") == 2; }));
    for (int cycle = 1; cycle <= 5; ++cycle) {
        // Waiting for the armed timer keeps an advance from happening before the runner sets its
        // deadline.
        ASSERT_TRUE(manual.wait_for_timers(1));
        manual.advance(std::chrono::milliseconds(199));
        // After 199 ms the count is unchanged; for cycle 1 it stays 2 and reaches 3 only with the
        // last millisecond.
        EXPECT_EQ(count_phase("processing"), 1u + cycle);
        manual.advance(std::chrono::milliseconds(1));
        ASSERT_TRUE(eventually([&] { return count_phase("processing") == 2u + cycle; })) << cycle;
    }
    // ffmpeg's end is seen at once, not at the next cycle.
    release();
    auto answer = finish_call(running);
    EXPECT_TRUE(answer.ok) << answer.json;
    // That is 2 initial events plus 5 cycles; ffmpeg's end adds no further "processing" event.
    EXPECT_EQ(count_phase("processing"), 7u);
    EXPECT_EQ(progress().back()["phase"], "done");
    // No timer is left behind once the job has ended.
    EXPECT_EQ(manual.pending_timers(), 0u);
}

}  // namespace
}  // namespace quarn::audio_editor::testing
