#pragma once
// The one-line panic report: "[%Y-%m-%d %H:%M:%S][panic][ERROR] panic at {location}: {message}".

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/thread.h"

namespace quarn::logging {

// Location of a std::terminate whose cause carries no source location.
inline constexpr const char* unknown_location = "unknown:0:0";

std::string format_panic_line(std::chrono::system_clock::time_point when, const core::PanicReport& report);

// Appends the line to the day's file in log_dir (when given) and writes it to standard error;
// each output is best effort on its own.
void write_panic_line(const std::optional<std::filesystem::path>& log_dir, const core::PanicReport& report) noexcept;

// What std::terminate was called for: the exception in flight, if any.
core::PanicReport terminate_report();

}  // namespace quarn::logging
