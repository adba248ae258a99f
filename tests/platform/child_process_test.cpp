// Child processes for real: outputs on both pipes, time-outs and cancellation that end the whole
// group, exits and signals, programs that cannot start; and the scripted runner.

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quarn::platform {
namespace {

using quarn::testing::process_alive;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ChildCommand program(std::string name, std::vector<std::string> args = {}) {
    ChildCommand command;
    command.program = std::move(name);
    command.args = std::move(args);
    return command;
}

ChildCommand shell(std::string script) { return program("sh", {"-c", std::move(script)}); }

ScriptedRun scripted(int code, std::string out, std::string err = {}, std::chrono::milliseconds duration = 0ms) {
    ScriptedRun run;
    run.exit.code = code;
    run.out = std::move(out);
    run.err = std::move(err);
    run.duration = duration;
    return run;
}

std::vector<pid_t> pids_in(const std::string& text) {
    std::vector<pid_t> pids;
    std::istringstream lines(text);
    for (pid_t pid; lines >> pid;) pids.push_back(pid);
    return pids;
}

using quarn::testing::TempDir;

TEST(ChildProcess, DrainsMegabytesOnBothPipesWithoutDeadlockAndCapsWhatItKeeps) {
    ChildRunOptions options;
    options.out.max_bytes = 1u << 20;
    options.err.max_bytes = 1u << 20;
    options.timeout = 60s;
    auto done = run_child(shell("head -c 8388608 /dev/zero & head -c 8388608 /dev/zero >&2; wait"), options);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->ended, ChildEnd::exited);
    EXPECT_EQ(done->exit.code, 0);
    EXPECT_EQ(done->out.size(), 1u << 20);
    EXPECT_EQ(done->err.size(), 1u << 20);
    EXPECT_TRUE(done->out_truncated);
    EXPECT_TRUE(done->err_truncated);
}

TEST(ChildProcess, FeedsLargeInputWhileReadingTheOutput) {
    std::string input(3u << 20, 'q');
    for (std::size_t i = 0; i < input.size(); i += 1000) input[i] = '\n';
    ChildRunOptions options;
    options.input = input;
    options.out.max_bytes = 8u << 20;
    auto done = run_child(program("cat"), options);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->out, input);
}

TEST(ChildProcess, HandsOverLinesAndKeepsTheTailWhenAsked) {
    std::vector<std::string> lines;
    ChildRunOptions options;
    options.out.on_line = [&](std::string_view line) { lines.emplace_back(line); };
    auto done = run_child(shell("printf 'a\\nb\\r\\n\\nc'"), options);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "c"}));

    ChildRunOptions tail;
    tail.out.max_bytes = 13;
    tail.out.keep = OutputHandling::Keep::last;
    auto counted = run_child(shell("seq 1 100000"), tail);
    ASSERT_TRUE(counted) << counted.error();
    EXPECT_EQ(counted->out, "99999\n100000\n");
    EXPECT_TRUE(counted->out_truncated);
}

TEST(ChildProcess, ReportsExitCodesAndSignals) {
    struct Row {
        std::string script;
        std::optional<int> code, signal;
        std::string text;
    };
    for (const Row& row : std::vector<Row>{{"exit 0", 0, std::nullopt, "exit code: 0"},
                                           {"exit 3", 3, std::nullopt, "exit code: 3"},
                                           {"kill -KILL $$", std::nullopt, SIGKILL, "signal: 9 (SIGKILL)"},
                                           {"kill -SEGV $$", std::nullopt, SIGSEGV, "signal: 11 (SIGSEGV)"}}) {
        auto done = run_child(shell(row.script));
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(done->exit.code, row.code) << row.script;
        EXPECT_EQ(done->exit.signal, row.signal) << row.script;
        EXPECT_EQ(done->exit.describe(), row.text);
    }
}

TEST(ChildProcess, ProgramsThatCannotStartHaveClearTexts) {
    TempDir dir;
    const fs::path script = dir.path() / "not-executable.sh";
    std::ofstream(script) << "#!/bin/sh\necho hi\n";
    fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write);

    auto missing = run_child(program("quarn-no-such-program"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "program not found: quarn-no-such-program");
    auto missing_path = run_child(program((dir.path() / "absent").string()));
    ASSERT_FALSE(missing_path);
    EXPECT_EQ(missing_path.error(), "program not found: " + (dir.path() / "absent").string());
    auto not_executable = run_child(program(script.string()));
    ASSERT_FALSE(not_executable);
    EXPECT_EQ(not_executable.error(), "program is not executable: " + script.string());
    // Found on the child's own PATH, which holds only the non-executable copy.
    ChildCommand on_path_command = program("not-executable.sh");
    on_path_command.env["PATH"] = dir.path().string();
    auto on_path = run_child(on_path_command);
    ASSERT_FALSE(on_path);
    EXPECT_EQ(on_path.error(), "program is not executable: " + script.string());
    ChildCommand in_missing_folder = program("true");
    in_missing_folder.working_dir = dir.path() / "gone";
    auto no_folder = run_child(in_missing_folder);
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(), "working folder not found: " + (dir.path() / "gone").string());
}

TEST(ChildProcess, EnvironmentOverridesAndWorkingFolder) {
    TempDir dir;
    ::setenv("QUARN_CHILD_REMOVED", "present", 1);
    ChildCommand command = shell("echo \"$QUARN_CHILD_SET|${QUARN_CHILD_REMOVED-unset}|$(pwd)\"");
    command.env = {{"QUARN_CHILD_SET", "value with spaces"}, {"QUARN_CHILD_REMOVED", std::nullopt}};
    command.working_dir = dir.path();
    auto done = run_child(command);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->out, "value with spaces|unset|" + fs::canonical(dir.path()).string() + "\n");

    ChildCommand bare = program("/usr/bin/env");
    bare.clear_environment = true;
    auto empty = run_child(bare);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->out, "");
}

TEST(ChildProcess, TimeOutEndsTheWholeGroupEvenWhenItIgnoresSigterm) {
    ChildRunOptions options;
    options.timeout = 300ms;
    options.term_grace = 200ms;
    const auto started = Clock::now();
    auto done = run_child(shell("trap '' TERM; for i in 1 2; do (trap '' TERM; exec sleep 30) & echo $!; done; "
                                "while :; do sleep 1; done"),
                          options);
    ASSERT_TRUE(done) << done.error();
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_EQ(done->ended, ChildEnd::timed_out);
    EXPECT_EQ(done->exit.signal, SIGKILL);
    auto grandchildren = pids_in(done->out);
    ASSERT_EQ(grandchildren.size(), 2u) << done->out;
    for (pid_t pid : grandchildren)
        EXPECT_TRUE(quarn::testing::eventually([&] { return !process_alive(pid); }, 2s)) << pid;
}

TEST(ChildProcess, CancellationFromAnotherThreadEndsTheChildPromptly) {
    std::stop_source stop;
    ChildRunOptions options;
    options.stop = stop.get_token();
    options.term_grace = 2s;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    const auto started = Clock::now();
    auto done = run_child(shell("exec sleep 30"), options);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->ended, ChildEnd::cancelled);
    EXPECT_EQ(done->exit.signal, SIGTERM);
    EXPECT_LT(Clock::now() - started, 3s);
}

TEST(ChildProcess, InteractiveChildThroughItsPipes) {
    auto spawned = ChildProcess::spawn(program("cat"), StdioSetup{.in = Stdio::pipe, .out = Stdio::pipe, .err = Stdio::pipe});
    ASSERT_TRUE(spawned) << spawned.error();
    auto& child = **spawned;
    ASSERT_EQ(child.write_input("hello\n").value_or(0), 6u);
    std::string echoed;
    ASSERT_TRUE(quarn::testing::eventually([&] {
        char buffer[64];
        ssize_t got = ::read(child.output_fd(), buffer, sizeof buffer);
        if (got > 0) echoed.append(buffer, static_cast<std::size_t>(got));
        return echoed == "hello\n";
    }, 5s));
    EXPECT_FALSE(child.try_wait());
    child.close_input();
    auto exit = child.wait(5s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0);
    // Its input is gone now: writing is an error, not a SIGPIPE.
    EXPECT_FALSE(child.write_input("more"));
}

TEST(ChildProcess, DroppingARunningChildEndsIt) {
    pid_t pid = -1;
    {
        auto spawned = ChildProcess::spawn(shell("exec sleep 30"));
        ASSERT_TRUE(spawned) << spawned.error();
        pid = (*spawned)->pid();
        EXPECT_TRUE(process_alive(pid));
    }
    EXPECT_FALSE(process_alive(pid));
}

TEST(ChildProcess, ScriptedRunnerAnswersByProgramNameAndHonoursTimeOuts) {
    auto runner = std::make_shared<ScriptedChildRunner>();
    runner->script("ffprobe", scripted(0, "12.5\nsecond\n"));
    runner->script("ffmpeg", scripted(1, "", "bad input\n", 10s));
    install_child_runner(runner);
    struct Restore {
        ~Restore() { install_child_runner(nullptr); }
    } restore;

    std::vector<std::string> lines;
    ChildRunOptions options;
    options.input = "in";
    options.out.on_line = [&](std::string_view line) { lines.emplace_back(line); };
    auto probed = run_child(program("/usr/bin/ffprobe", {"-v", "error"}), options);
    ASSERT_TRUE(probed) << probed.error();
    EXPECT_EQ(probed->out, "12.5\nsecond\n");
    EXPECT_EQ(lines, (std::vector<std::string>{"12.5", "second"}));

    ChildRunOptions limited;
    limited.timeout = 50ms;
    auto converted = run_child(program("ffmpeg"), limited);
    ASSERT_TRUE(converted) << converted.error();
    EXPECT_EQ(converted->ended, ChildEnd::timed_out);

    auto missing = run_child(program("whisper"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "program not found: whisper");

    ASSERT_EQ(runner->commands().size(), 3u);
    EXPECT_EQ(runner->commands()[0].args, (std::vector<std::string>{"-v", "error"}));
    EXPECT_EQ(runner->inputs()[0], "in");
}

}  // namespace
}  // namespace quarn::platform
