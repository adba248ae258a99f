/*
 * Shared helpers for the logging tests: a temporary folder, reading a file back whole, listing a
 * folder's entries, and building a system-clock instant from local calendar fields.
 */
#pragma once

#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quarn::logging::testing {

using quarn::testing::TempDir;

inline std::string read_file(const std::filesystem::path& file) {
    // Binary mode keeps every byte, so files compare exactly with captured streams.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    // directory_iterator gives no particular order, so callers mostly check single-file folders.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
    return files;
}

// The instant that shows as the given wall-clock time in the local time zone.
inline std::chrono::system_clock::time_point local_time_point(int year, int month, int day, int hour, int minute,
                                                              int second) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // -1 lets mktime decide whether daylight saving applies on that date.
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

}  // namespace quarn::logging::testing
