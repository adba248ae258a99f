#pragma once

#include <chrono>
#include <string>

namespace quarn::logging {

// `when` in the local time zone, formatted with a strftime pattern.
std::string format_local_time(std::chrono::system_clock::time_point when, const char* pattern);

}  // namespace quarn::logging
