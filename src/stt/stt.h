#pragma once
// What every offline engine shares: the offline runtime folder and its readiness, and the order of
// transcript segments. The engines' configuration types are in stt/provider_config.h.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quarn::platform {
class Paths;
}

namespace quarn::stt {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// "v" followed by the application's version: each version has a runtime of its own.
std::string runtime_version_tag();
// <data>/stt-runtimes/<tag>/linux-x86_64; empty when the data folder cannot be had. Not created.
fs::path runtime_dir(const platform::Paths& paths, std::string_view tag);
// True when every program and library of the runtime is a non-empty regular file in dir (not a
// folder, not a link).
bool runtime_files_present(const fs::path& dir);
// runtime_files_present of dir, or of the source tree's development runtime.
bool runtime_ready(const fs::path& dir);

// Segment order: startMs read as a signed 64-bit integer (absent, fractional or out of range is 0),
// then a "mic" segment before any other on equal starts.
bool compare_segments_by_start(const Json& left, const Json& right);
// Stable, so segments that compare equal keep their order.
void sort_segments_by_start(std::vector<Json>& segments);

}  // namespace quarn::stt
