/*
 * Tests the log-line formatter and the level filter: a spdlog message built with a fixed local
 * time, a target name and a level must render as bracketed date, time, level and target, followed
 * by the message and a newline. Only Error, Warn and Info pass the filter.
 */
#include <gtest/gtest.h>

#include <spdlog/details/log_msg.h>

#include "logging/line_format.h"
#include "logging/log_test_support.h"
#include "logging/logging.h"

namespace quarn::logging {
namespace {

TEST(LogLine, IsDateTimeLevelTargetThenMessageInLocalTime) {
    struct Row {
        Level level;
        std::string_view module;
        std::string expected;
    };
    const Row rows[] = {
        {Level::Info, "", "[2025-03-07][09:05:03][INFO][quarn_app] App exiting\n"},
        {Level::Error, "live_translation", "[2025-03-07][09:05:03][ERROR][quarn_app::live_translation] App exiting\n"},
        {Level::Warn, "stt", "[2025-03-07][09:05:03][WARN][quarn_app::stt] App exiting\n"},
        {Level::Debug, "", "[2025-03-07][09:05:03][DEBUG][quarn_app] App exiting\n"},
        {Level::Trace, "", "[2025-03-07][09:05:03][TRACE][quarn_app] App exiting\n"},
    };
    // A local wall-clock instant keeps the expected "09:05:03" valid in any time zone.
    const auto when = testing::local_time_point(2025, 3, 7, 9, 5, 3);
    const auto formatter = make_line_formatter();
    for (const Row& row : rows) {
        // The rows show that an empty module gives "quarn_app" and any other module gives
        // "quarn_app::" followed by it.
        const std::string target = target_name(row.module);
        // The empty braces are a source location with no file or line.
        const spdlog::details::log_msg msg(when, {}, target, to_spdlog_level(row.level), "App exiting");
        spdlog::memory_buf_t line;
        formatter->format(msg, line);
        // The buffer is not null-terminated, so it is copied using its size.
        EXPECT_EQ(std::string(line.data(), line.size()), row.expected);
    }
}

TEST(LogLevel, OnlyErrorWarnAndInfoPass) {
    EXPECT_TRUE(passes_filter(Level::Error));
    EXPECT_TRUE(passes_filter(Level::Warn));
    EXPECT_TRUE(passes_filter(Level::Info));
    EXPECT_FALSE(passes_filter(Level::Debug));
    EXPECT_FALSE(passes_filter(Level::Trace));
}

}  // namespace
}  // namespace quarn::logging
