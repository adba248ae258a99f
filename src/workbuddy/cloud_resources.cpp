// Cloud resources fetched from the service's hosts as text or bytes, and artifacts saved to files
// the user chose.

#include <fmt/format.h>

#include "core/text.h"
#include "logging/logging.h"
#include "net/http_async.h"
#include "platform/paths.h"
#include "shell/shell.h"
#include "store/store.h"
#include "workbuddy/operations.h"

namespace quarn::workbuddy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kRequestFailed = "WorkBuddy resource request failed";
constexpr std::string_view kTooLarge = "WorkBuddy resource exceeds 32 MB";
constexpr std::string_view kResourceInterrupted = "WorkBuddy resource interrupted";
constexpr std::string_view kNotUtf8 = "WorkBuddy resource is not UTF-8";
constexpr std::string_view kInvalidDestination = "invalid WorkBuddy artifact destination or size";
constexpr std::string_view kNotChosen = "WorkBuddy artifact destination was not chosen by the user";
constexpr std::string_view kNotSaved = "WorkBuddy artifact could not be saved";
constexpr std::string_view kSaveInterrupted = "WorkBuddy artifact save interrupted";

constexpr auto kFetchLimit = 60s;
// Quarn's own folder for artifacts, in the data folder.
constexpr std::string_view kOwnFolder = "workbuddy";

// The content-type header whole, when it is tabs and visible ASCII only.
Json mime_type_of(const net::HttpResponse& response) {
    auto value = response.header("content-type");
    if (!value) return nullptr;
    for (unsigned char c : *value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return nullptr;
    return *value;
}

std::string_view fetch_failure(const net::HttpError& error) {
    using Kind = net::HttpError::Kind;
    switch (error.kind) {
        case Kind::too_large:
            return kTooLarge;
        case Kind::builder:
        case Kind::connect:
        case Kind::redirect:
            return kRequestFailed;
        default:
            return kResourceInterrupted;
    }
}

// An absolute path that names a file, and no more bytes than a resource may hold.
bool is_valid_destination(const fs::path& path, std::size_t size) {
    if (!path.is_absolute() || size > kMaxBodyBytes) return false;
    const fs::path name = path.filename();
    return !name.empty() && name != "." && name != "..";
}

bool strictly_inside(const fs::path& path, const fs::path& folder) {
    auto [folder_end, path_at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return folder_end == folder.end() && path_at != path.end();
}

// Chosen by the user in a save dialog of this run, or inside Quarn's own folder (links resolved,
// so a link inside never leads out). That folder is made when first written to.
bool may_write(const host::AppHandle& app, const fs::path& path) {
    if (auto choices = app.state<shell::SaveDialogChoices>(); choices && choices->chosen(path)) return true;
    auto data = app.paths().app_data_dir();
    if (!data) return false;
    std::error_code error;
    const fs::path own = fs::weakly_canonical(*data / kOwnFolder, error);
    if (error) return false;
    const fs::path target = fs::weakly_canonical(path, error);
    if (error || !strictly_inside(target, own)) return false;
    fs::create_directories(own, error);
    return !error;
}

}  // namespace

Json http_result(int status, std::string_view body) {
    Json result;
    result["status"] = status;
    result["body"] = core::to_utf8_lossy(body);
    return result;
}

core::Task<Result<Json>> fetch_resource(Service service, std::string url_text, std::string token, bool binary) {
    auto url = check_trusted_url(service.hosts, url_text);
    if (!url) co_return fail(std::move(url).error());
    net::HttpClient client(service.client);
    net::HttpRequest request;
    request.url = *url;
    request.headers = {{"Authorization", fmt::format("Bearer {}", token)}};
    request.redirects = net::RedirectPolicy::none();
    request.timeouts = {std::nullopt, std::nullopt, kFetchLimit};
    // The limit holds while the body streams in: reading stops at the first piece beyond it.
    request.max_response_bytes = kMaxBodyBytes;
    auto answer = co_await net::send_async(client, std::move(request));
    if (!answer) co_return fail(std::string(fetch_failure(answer.error())));

    Json result;
    result["status"] = answer->status;
    if (binary) {
        result["body"] = nullptr;
        result["bytes"] = Json::binary(std::vector<std::uint8_t>(answer->body.begin(), answer->body.end()));
    } else {
        if (core::first_invalid_utf8(answer->body)) co_return fail(std::string(kNotUtf8));
        result["body"] = std::move(answer->body);
        result["bytes"] = nullptr;
    }
    result["mimeType"] = mime_type_of(*answer);
    co_return result;
}

Result<void> write_artifact(const fs::path& path, std::span<const std::uint8_t> bytes) {
    std::error_code error;
    // Missing folders are not made: the user chose an existing one.
    if (!fs::is_directory(path.parent_path(), error)) return fail(std::string(kNotSaved));
    auto written = local_store::write_atomic(
        path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!written) {
        logging::warn(kLogModule, "an artifact could not be saved to {}: {}", path.string(), written.error());
        return fail(std::string(kNotSaved));
    }
    return {};
}

core::Task<Result<Json>> save_artifact(host::AppHandle app, std::vector<std::uint8_t> bytes, std::string path_text) {
    const fs::path path(path_text);
    if (!is_valid_destination(path, bytes.size())) co_return fail(std::string(kInvalidDestination));
    if (!may_write(app, path)) co_return fail(std::string(kNotChosen));
    Result<void> written = fail(std::string(kSaveInterrupted));
    // By reference: this frame outlives the job, and g++ 12 destroys what a job owns twice.
    auto write = [&path, &bytes] { return write_artifact(path, bytes); };
    try {
        written = co_await core::run_blocking(app.runtime(), std::move(write));
    } catch (...) {
        co_return fail(std::string(kSaveInterrupted));
    }
    if (!written) co_return fail(std::move(written).error());
    co_return nullptr;
}

}  // namespace quarn::workbuddy
