/*
 * Tests a file name against the log-file rule, ignoring letter case.
 */
#include <algorithm>
#include <cctype>
#include <string>

#include "logging/logging.h"

namespace quarn::logging {

bool is_log_file_name(std::string_view file_name) {
    std::string lower(file_name);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.starts_with("quarn") && lower.ends_with(".log");
}

}  // namespace quarn::logging
