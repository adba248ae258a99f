/*
 * Builds the spdlog formatter for log lines: a custom '*' flag writes an upper-case level name,
 * and the pattern adds local date, time and target. It also maps the facade's levels to spdlog's.
 */
#include "logging/line_format.h"

#include <spdlog/pattern_formatter.h>

namespace quarn::logging {
namespace {

// spdlog's own level names are lower-case ("warning"); the log files use upper-case unpadded names.
class LevelName final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view name = level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }
    // spdlog copies a formatter's custom flags when it clones the formatter, so clone must return
    // a fresh LevelName.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }

private:
    static std::string_view level_name(spdlog::level::level_enum level) {
        switch (level) {
            case spdlog::level::trace: return "TRACE";
            case spdlog::level::debug: return "DEBUG";
            case spdlog::level::info: return "INFO";
            case spdlog::level::warn: return "WARN";
            // err, critical and any other level all print as ERROR.
            default: return "ERROR";
        }
    }
};

}  // namespace

std::unique_ptr<spdlog::formatter> make_line_formatter() {
    // Local time stamps, with "\n" ending each line.
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n");
    // The '*' flag is registered before set_pattern, so the pattern can use %*.
    formatter->add_flag<LevelName>('*').set_pattern("[%Y-%m-%d][%H:%M:%S][%*][%n] %v");
    return formatter;
}

spdlog::level::level_enum to_spdlog_level(Level level) {
    switch (level) {
        case Level::Error: return spdlog::level::err;
        case Level::Warn: return spdlog::level::warn;
        case Level::Info: return spdlog::level::info;
        case Level::Debug: return spdlog::level::debug;
        case Level::Trace: return spdlog::level::trace;
    }
    // Reached only for a value outside the enumerators, which is logged as an error.
    return spdlog::level::err;
}

}  // namespace quarn::logging
