/*
 * Carries out the diagnostics operations on the log folder and on report folders under the app
 * data folder. Reading logs sums the sizes of all listed files for the truncated flag, then takes
 * UTF-8 tails in list order until the byte budget is spent, and joins the pieces in reverse.
 * Preparing a report claims a new folder, writes report.md atomically, copies only regular and
 * well-named staged files, and may copy the logs with the home path masked. A single attachment or
 * log file that cannot be read is skipped, but failures in folder creation and in report.md end
 * the call.
 */
#include "diagnostics/diagnostics.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "diagnostics/attachment_name.h"
#include "platform/opener.h"
#include "platform/paths.h"
#include "storage/storage.h"
#include "store/store.h"

namespace quarn::diagnostics {
namespace {

namespace fs = std::filesystem;

Result<void> create_folder(const fs::path& folder, std::string_view what) {
    std::error_code error;
    fs::create_directories(folder, error);
    // The label names the step that failed in the text sent to the front end.
    if (error) return fail(fmt::format("{}: {}", what, os_error_text(error)));
    return {};
}

// Gives no bytes for a path that is not a regular file, cannot be opened, or fails while reading.
std::optional<std::string> read_bytes(const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(bytes).str();
}

void write_bytes(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::uint64_t unix_seconds_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock before the epoch gives 0 rather than wrapping around.
    return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The last component of a path as the front end gives it, with either separator.
std::string_view last_component(std::string_view text) {
    // "C:\stage\a.png" and "x/a.png" both give "a.png". A trailing separator gives an empty name,
    // which is_attachment_name rejects.
    auto slash = text.find_last_of("/\\");
    return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

void copy_attachments(const fs::path& staging, const fs::path& report, const std::vector<std::string>& attachments) {
    for (const std::string& text : attachments) {
        std::string_view name = last_component(text);
        // "." and ".." pass the character check, so they are turned away here.
        if (name == "." || name == ".." || !is_attachment_name(name)) continue;
        std::error_code error;
        // Only files Quarn staged: a link there could lead anywhere.
        if (fs::symlink_status(staging / name, error).type() != fs::file_type::regular) continue;
        if (auto bytes = read_bytes(staging / name)) write_bytes(report / name, *bytes);
    }
}

std::optional<std::string> home_mask(const platform::Paths& paths) {
    auto home = paths.home_dir();
    // Masking only happens for a known, non-empty home path that is valid UTF-8, because it is
    // matched against text already converted to UTF-8.
    if (!home || home->empty() || core::first_invalid_utf8(home->string())) return std::nullopt;
    return home->string();
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text. With home "/home/x", "/home/x/a /home/x/b"
    // becomes "~/a ~/b".
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

Result<void> copy_masked_logs(const platform::Paths& paths, const fs::path& report) {
    fs::path log_dir = TRY(storage::resolve_log_dir(paths));
    fs::path target = report / "logs";
    TRY(create_folder(target, "create logs dir"));
    std::optional<std::string> mask = home_mask(paths);
    for (const fs::path& file : storage::list_log_files(log_dir)) {
        auto bytes = read_bytes(file);
        if (!bytes) continue;
        // Converted before masking, so invalid bytes cannot split a match.
        std::string text = core::to_utf8_lossy(*bytes);
        if (mask) replace_all(text, *mask, "~");
        write_bytes(target / file.filename(), text);
    }
    return {};
}

// More reports than this in one second means something else is wrong.
constexpr int kMostReportsPerSecond = 1000;

}  // namespace

Result<fs::path> create_report_folder(const fs::path& reports, std::uint64_t seconds) {
    TRY(create_folder(reports, "create report dir"));
    const std::string base = fmt::format("report-{}", seconds);
    for (int suffix = 0; suffix < kMostReportsPerSecond; ++suffix) {
        // Suffix 0 is the bare name. For seconds 42 the names tried are report-42, then
        // report-42-1, report-42-2, and so on.
        fs::path folder = reports / (suffix == 0 ? base : fmt::format("{}-{}", base, suffix));
        std::error_code error;
        // Creating (not finding) the folder is what claims it, also against a report made at once.
        if (fs::create_directory(folder, error)) return folder;
        // An existing name means taken, so the next suffix is tried. Any other error stops the
        // search.
        if (error && error != std::errc::file_exists) return fail(fmt::format("create report dir: {}", os_error_text(error)));
    }
    // Reached after 1000 names, report-<s> through report-<s>-999, are all taken.
    return fail(fmt::format("create report dir: every name of {} is taken", base));
}

Result<void> open_logs_folder(const platform::Paths& paths, platform::Opener& opener) {
    fs::path dir = TRY(storage::resolve_log_dir(paths));
    // Created first so the opener always has a folder to reveal.
    TRY(create_folder(dir, "create log dir"));
    return opener.reveal(dir);
}

Result<Json> diagnostics_read_logs(const platform::Paths& paths, std::optional<std::uint64_t> max_bytes) {
    fs::path dir = TRY(storage::resolve_log_dir(paths));
    std::vector<fs::path> files = storage::list_log_files(dir);
    // The request is capped at kMaxLogTailBytes: 100000 gives 65536. A request of 0 reads nothing
    // and reports truncated when any log has bytes.
    const std::uint64_t budget = max_bytes ? std::min(*max_bytes, kMaxLogTailBytes) : kDefaultLogTailBytes;
    std::uint64_t total = 0;
    for (const fs::path& file : files) {
        std::error_code error;
        auto size = fs::file_size(file, error);
        // Files whose size cannot be read add nothing to the total.
        if (!error) total += size;
    }
    std::vector<std::string> pieces;  // newest first
    std::uint64_t left = budget;
    for (const fs::path& file : files) {
        if (left == 0) break;
        auto text = local_store::read_utf8_file(file);
        // Files that fail to read, or that read_utf8_file answers with no text, are skipped and
        // cost none of the budget.
        if (!text || !*text) continue;
        // With 16384 left, a 10000-byte file is taken whole and leaves 6384, which is then the
        // most taken from the next file.
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>((*text)->size(), left));
        pieces.emplace_back(core::utf8_tail(**text, take));
        left -= take;
    }
    std::string tail;
    // The pieces were gathered in list order, so reversing puts the oldest text first.
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) tail += *it;
    // truncated compares the size of all files with the budget, not with what was actually read.
    return Json{{"dir", core::to_utf8_lossy(dir.string())}, {"tail", std::move(tail)}, {"truncated", total > budget},
                {"files", files.size()}};
}

Result<Json> diagnostics_prepare_report(const platform::Paths& paths, std::string_view markdown,
                                        const std::vector<std::string>& attachments, bool include_logs) {
    // Taken once, so the folder name stays fixed for this report.
    const std::uint64_t seconds = unix_seconds_now();
    fs::path data = TRY(local_store::ensure_app_data_dir(paths));
    fs::path report = TRY(create_report_folder(data / "reports", seconds));
    // A failure here leaves the already-claimed folder empty of report.md and stops before any
    // copying.
    if (auto written = local_store::write_atomic(report / "report.md", markdown); !written)
        return fail(fmt::format("write report.md: {}", written.error()));
    fs::path staging = TRY(storage::inspiration_staging_dir(paths));
    copy_attachments(staging, report, attachments);
    // A log copy failure ends the call after report.md and the attachments are already written.
    if (include_logs) TRY(copy_masked_logs(paths, report));
    return Json{{"dir", core::to_utf8_lossy(report.string())}};
}

}  // namespace quarn::diagnostics
