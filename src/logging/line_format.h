#pragma once
// The log line "[%Y-%m-%d][%H:%M:%S][LEVEL][target] message\n" in local time, as an spdlog formatter.

#include <memory>

#include <spdlog/common.h>
#include <spdlog/formatter.h>

#include "logging/logging.h"

namespace quarn::logging {

std::unique_ptr<spdlog::formatter> make_line_formatter();

spdlog::level::level_enum to_spdlog_level(Level level);

}  // namespace quarn::logging
