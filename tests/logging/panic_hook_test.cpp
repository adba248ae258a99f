/*
 * Tests the panic hook installed by install_panic_hook. Once installed, a core::panic, an
 * exception escaping a named thread, or a call to std::terminate produces one line, "[date
 * time][panic][ERROR] panic at location: message". That line goes to standard error and, when a
 * folder is given, is appended to that day's log file, including a file the logger already has
 * open. InstalledHook undoes the install by clearing both the core panic handler and the terminate
 * handler. Death tests check that terminate writes the line before the process aborts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>

#include "core/thread.h"
#include "logging/log_test_support.h"
#include "logging/logging.h"
#include "logging/panic_hook.h"

namespace quarn::logging {
namespace {

using ::testing::MatchesRegex;

// Unlike logger lines, date and time share one bracket separated by a space.
const std::string panic_stamp = R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\]\[panic\]\[ERROR\] panic at )";

// Installs the hook for one test and restores the default receiver afterwards.
struct InstalledHook {
    explicit InstalledHook(const std::optional<std::filesystem::path>& dir) { install_panic_hook(dir); }
    ~InstalledHook() {
        // Passing nullptr restores the default receivers so later tests are not caught by this
        // hook.
        core::set_panic_handler(nullptr);
        std::set_terminate(nullptr);
    }
};

// Runs body on a named thread and returns what reached standard error.
std::string stderr_of_failing_thread(std::function<void()> body) {
    ::testing::internal::CaptureStderr();
    // Joining waits for the failing thread, so all of its output is on stderr before capture
    // stops.
    core::spawn_named_thread("panicker", std::move(body)).join();
    return ::testing::internal::GetCapturedStderr();
}

TEST(PanicLine, IsLocalTimeThenLocationAndMessage) {
    const auto when = testing::local_time_point(2025, 3, 7, 9, 5, 3);
    // The second argument pairs a "file:line:column" location with the message.
    EXPECT_EQ(format_panic_line(when, {"src/lib.cpp:12:5", "boom"}),
              "[2025-03-07 09:05:03][panic][ERROR] panic at src/lib.cpp:12:5: boom");
}

TEST(PanicHook, WritesTheSameLineToTheDayFileAndStderr) {
    struct Row {
        std::function<void()> body;
        std::string message;
    };
    const Row rows[] = {
        {[] { core::panic("boom"); }, "boom"},
        {[] { throw std::runtime_error("formatted 7"); }, "formatted 7"},
        {[] { throw 42; }, "non-string panic payload"},
    };
    for (const Row& row : rows) {
        testing::TempDir dir;
        // A fresh folder per row keeps each row's file to a single panic line.
        InstalledHook hook(dir.path());
        const std::string err = stderr_of_failing_thread(row.body);

        // Every row, including the thrown exceptions, is expected to report a location inside this
        // test file.
        EXPECT_THAT(err, MatchesRegex(panic_stamp + R"(.*panic_hook_test\.cpp:[0-9]+:[0-9]+: )" + row.message + "\n"));
        const auto files = testing::files_in(dir.path());
        ASSERT_EQ(files.size(), 1u);
        EXPECT_THAT(files[0].filename().string(), MatchesRegex("quarn-[0-9]{4}-[0-9]{2}-[0-9]{2}\\.log"));
        EXPECT_EQ(testing::read_file(files[0]), err);
    }
}

TEST(PanicHook, AppendsToALogFileAlreadyInUse) {
    testing::TempDir dir;
    InstalledHook hook(dir.path());
    ::testing::internal::CaptureStdout();
    // The logger opens the same day file, so the panic line must land between its records.
    init(dir.path());
    info("", "before");
    stderr_of_failing_thread([] { core::panic("boom"); });
    info("", "after");
    init(std::nullopt);
    ::testing::internal::GetCapturedStdout();

    const auto files = testing::files_in(dir.path());
    ASSERT_EQ(files.size(), 1u);
    const std::string text = testing::read_file(files[0]);
    EXPECT_THAT(text, MatchesRegex(".*\\] before\n.*\\] panic at .*: boom\n.*\\] after\n"));
}

TEST(PanicHook, WithoutLogFolderWritesToStderrOnly) {
    InstalledHook hook(std::nullopt);
    const std::string err = stderr_of_failing_thread([] { core::panic("boom"); });
    EXPECT_THAT(err, MatchesRegex(panic_stamp + ".*: boom\n"));
}

TEST(PanicHookDeathTest, TerminateWritesThePanicLineThenAborts) {
    testing::TempDir dir;
    const auto terminate_with = [&](std::function<void()> thrower) {
        // EXPECT_DEATH runs this in a child process, so the hook is installed there each time.
        install_panic_hook(dir.path());
        try {
            thrower();
        } catch (...) {
            std::terminate();
        }
    };
    // An exception reaching terminate carries no location, so "unknown:0:0" is printed.
    EXPECT_DEATH(terminate_with([] { throw std::runtime_error("fatal"); }),
                 R"(\]\[panic\]\[ERROR\] panic at unknown:0:0: fatal)");
    EXPECT_DEATH(terminate_with([] { core::panic("fatal panic"); }),
                 R"(panic at .*panic_hook_test\.cpp:[0-9]+:[0-9]+: fatal panic)");
    // terminate with no exception in flight is reported with this fixed message.
    EXPECT_DEATH(terminate_with([] { std::terminate(); }),
                 "panic at unknown:0:0: terminate called without an active exception");

    const auto files = testing::files_in(dir.path());
    ASSERT_EQ(files.size(), 1u);
    // Each of the three dying children appended one line to the same day file in the shared
    // folder.
    EXPECT_THAT(testing::read_file(files[0]), MatchesRegex("(.*panic at [^\n]*\n){3}"));
}

}  // namespace
}  // namespace quarn::logging
