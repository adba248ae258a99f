/*
 * Tests the process-wide logger. init with a folder sends each passing record both to standard
 * output and to that day's file, and init with no folder turns file output off again. LineCapture
 * collects formatted lines even when no folder is set. The free functions info, warn, error,
 * debug, trace and log format their arguments with fmt, and only Info and above are written. The
 * tests cover an uncreatable folder, which is reported on standard error, and concurrent writers,
 * whose lines must stay whole.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "logging/log_test_support.h"
#include "logging/logging.h"

namespace quarn::logging {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Matches the leading "[YYYY-MM-DD][HH:MM:SS]" of each line, whatever the current time.
const std::string stamp = R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2}\]\[[0-9]{2}:[0-9]{2}:[0-9]{2}\])";

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each newline, so lines compare without it.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Points the process's outputs at a folder for one test and discards records afterwards.
struct InitializedLogging {
    explicit InitializedLogging(const std::filesystem::path& dir) { init(dir); }
    // Leaves the logger with no folder so later tests do not write into a deleted temporary
    // folder.
    ~InitializedLogging() { init(std::nullopt); }
};

TEST(Logger, WritesPassingRecordsToStdoutAndTheDayFile) {
    testing::TempDir dir;
    // Two missing folder levels show that init creates all missing parents.
    const auto log_dir = dir.path() / "nested" / "logs";
    std::string out;
    {
        ::testing::internal::CaptureStdout();
        InitializedLogging logging(log_dir);
        info("live_translation", "session {} started", 7);
        debug("live_translation", "hidden {}", 1);
        trace("", "hidden");
        error("", "App exiting");
        // Stdout is read while logging is still set up, and the day file is read after it is torn
        // down.
        out = ::testing::internal::GetCapturedStdout();
    }
    EXPECT_THAT(split_lines(out),
                ElementsAre(MatchesRegex(stamp + R"(\[INFO\]\[quarn_app::live_translation\] session 7 started)"),
                            MatchesRegex(stamp + R"(\[ERROR\]\[quarn_app\] App exiting)")));
    const auto files = testing::files_in(log_dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_THAT(files[0].filename().string(), MatchesRegex("quarn-[0-9]{4}-[0-9]{2}-[0-9]{2}\\.log"));
    // Both sinks must carry the same bytes, line for line.
    EXPECT_EQ(testing::read_file(files[0]), out);
}

TEST(Logger, CaptureSeesRecordsWithoutInitAndDropsDebugAndTrace) {
    // Clears any folder left by an earlier test, so only the capture receives records.
    init(std::nullopt);
    LineCapture capture;
    warn("stt", "[stt] model {} missing", "tiny");
    debug("stt", "hidden");
    trace("stt", "hidden");
    log(Level::Info, "", "plain");
    EXPECT_THAT(capture.lines(),
                ElementsAre(MatchesRegex(stamp + R"(\[WARN\]\[quarn_app::stt\] \[stt\] model tiny missing)"),
                            MatchesRegex(stamp + R"(\[INFO\]\[quarn_app\] plain)")));
}

TEST(Logger, MessageThatCannotBeFormattedIsLoggedAsItsFormat) {
    LineCapture capture;
    // "{} and {}" needs two arguments but gets one, so formatting fails and the raw format string
    // is logged instead.
    info("", fmt::runtime("{} and {}"), 1);
    EXPECT_THAT(capture.lines(), ElementsAre(MatchesRegex(stamp + R"(\[INFO\]\[quarn_app\] \{\} and \{\})")));
}

TEST(Logger, UncreatableFolderIsReportedOnStderrAndStdoutStillWorks) {
    testing::TempDir dir;
    const auto blocker = dir.path() / "blocker";
    // A regular file at the parent path makes creating the folder fail with "Not a directory".
    std::ofstream(blocker) << "a file where the folder should be";
    const auto log_dir = blocker / "logs";

    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    {
        InitializedLogging logging(log_dir);
        info("", "still on stdout");
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();

    // The error text ends with the OS message and its number in parentheses.
    EXPECT_EQ(err, "Failed to create log dir " + log_dir.string() + ": Not a directory (os error 20)\n");
    EXPECT_THAT(split_lines(out), ElementsAre(MatchesRegex(stamp + R"(\[INFO\]\[quarn_app\] still on stdout)")));
}

TEST(Logger, LinesFromManyThreadsDoNotInterleave) {
    constexpr int threads = 4;
    constexpr int lines_per_thread = 200;
    testing::TempDir dir;
    ::testing::internal::CaptureStdout();
    {
        InitializedLogging logging(dir.path());
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([t] {
                // 100 x's make each line long, so interleaved output would show up inside lines.
                for (int i = 0; i < lines_per_thread; ++i) info("worker", "thread {} line {} {}", t, i, std::string(100, 'x'));
            });
        }
        for (auto& writer : writers) writer.join();
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    const auto files = testing::files_in(dir.path());
    ASSERT_EQ(files.size(), 1u);
    const std::regex line_form(stamp + R"(\[INFO\]\[quarn_app::worker\] thread [0-9] line [0-9]+ x{100})");
    // Both standard output and the day file must hold 800 whole lines.
    for (const std::string& text : {out, testing::read_file(files[0])}) {
        const auto lines = split_lines(text);
        EXPECT_EQ(lines.size(), static_cast<std::size_t>(threads * lines_per_thread));
        for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, line_form)) << line;
    }
}

}  // namespace
}  // namespace quarn::logging
