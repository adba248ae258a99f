#pragma once
// The help pages' diagnostics: the log folder in the file manager, the tail of the log files,
// and a report folder with the user's text, staged attachments and home-masked log copies.

#include <cstdint>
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
// Writes reports/report-<unix seconds>; answers {dir}.
Result<Json> diagnostics_prepare_report(const platform::Paths& paths, std::string_view markdown,
                                        const std::vector<std::string>& attachments, bool include_logs);

}  // namespace quarn::diagnostics
