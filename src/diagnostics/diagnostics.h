#pragma once
// The help pages' diagnostics: the log folder in the file manager, the tail of the log files,
// and a report folder with the user's text, staged attachments and home-masked log copies.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace quarn::platform {
class Opener;
class Paths;
}  // namespace quarn::platform

namespace quarn::diagnostics {

using Json = nlohmann::json;

inline constexpr std::uint64_t kDefaultLogTailBytes = 16384;
inline constexpr std::uint64_t kMaxLogTailBytes = 65536;

Result<void> open_logs_folder(const platform::Paths& paths, platform::Opener& opener);
// {dir, tail, truncated, files}: the newest log text within the byte budget, oldest file first.
Result<Json> diagnostics_read_logs(const platform::Paths& paths, std::optional<std::uint64_t> max_bytes);
// Creates reports/report-<seconds>, or report-<seconds>-1, -2, ... when a report of that second
// exists already, so that no report ever overwrites another.
Result<std::filesystem::path> create_report_folder(const std::filesystem::path& reports, std::uint64_t seconds);
// Writes a new report folder (above) of the current second; answers {dir}.
Result<Json> diagnostics_prepare_report(const platform::Paths& paths, std::string_view markdown,
                                        const std::vector<std::string>& attachments, bool include_logs);

}  // namespace quarn::diagnostics
