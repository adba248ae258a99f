#pragma once
// Downloads of offline speech-to-text: where files come from (the model hub, its mirror, a second
// hub; the maker's server and GitHub for the runtime), the download region, remote sizes, fetching
// one file with progress, the offline runtime component and the installation of catalogue models.
// Every transfer goes through one net::HttpClient; progress reaches the front end as
// `stt-download-progress`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "local_transcription/models.h"

namespace quarn::host {
class AppHandle;
}
namespace quarn::net {
class HttpClient;
}
namespace quarn::platform {
class Paths;
}
namespace quarn::shell {
struct AppState;
}

namespace quarn::local_transcription {

struct DownloadSources;

inline constexpr std::string_view kDownloadProgressEvent = "stt-download-progress";

// Bases end in "/". Every address is https: the region services included.
struct DownloadEndpoints {
    std::string hub_base;         // "https://<hub>/": the catalogue's model URLs begin with it
    std::string hub_http_base;    // "http://<hub>/", recognised in URLs and never fetched as such
    std::string mirror_base;      // the hub's mirror, the same paths
    std::string second_hub_base;  // addresses models/<hub path>
    std::vector<std::string> region_services;  // answer {"country": "CN"} or {"countryCode": "CN"}
    std::string runtime_server_base;           // updates/<tag>/<archive>
    std::string github_base;                   // "https://<github>/"
    std::string runtime_repository;            // owner/name publishing the runtime archive
    std::vector<std::string> github_proxy_prefixes;  // each a proxy's base followed by github_base
    std::string runtime_sha256;                      // of the published archive
};

// The endpoints this build was configured with.
DownloadEndpoints configured_download_endpoints();

struct DownloadProgress {
    std::string provider;
    std::string model_id;
    std::uint64_t received_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::optional<std::uint64_t> percent;
    std::string phase;
    std::optional<std::string> error;
};
// The event payload: {provider, modelId, receivedBytes, totalBytes, percent, phase, error}.
nlohmann::ordered_json download_progress_json(const DownloadProgress& progress);
void emit_download_progress(const host::AppHandle& app, const DownloadProgress& progress);
using ProgressSink = std::function<void(const DownloadProgress&)>;

// received / total * 100 cut to a whole number and capped at `cap`; none when total is 0.
std::optional<std::uint64_t> progress_percent(std::uint64_t received, std::uint64_t total, std::uint64_t cap = 100);

// What downloads share in a process: the endpoints, the HTTP client, the region once detected,
// the free-space query and the pacing of progress and retries (tests shorten them).
class DownloadService {
public:
    struct Options {
        DownloadEndpoints endpoints{};
        std::optional<std::string> extra_ca_pem{};  // trusted beside the system's CAs (tests)
        std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space{};  // none: the system's
        std::chrono::milliseconds progress_interval{250};
        std::chrono::milliseconds folder_poll_interval{500};
        std::chrono::milliseconds retry_delay{1000};  // doubled after each retry
        int retries = 3;                              // per address, for transient failures
    };
    explicit DownloadService(Options options);
    ~DownloadService();
    DownloadService(const DownloadService&) = delete;
    DownloadService& operator=(const DownloadService&) = delete;

    const Options& options() const { return m_options; }
    const DownloadEndpoints& endpoints() const { return m_options.endpoints; }
    net::HttpClient& client() { return *m_client; }
    std::optional<std::uint64_t> free_space(const std::filesystem::path& path) const;

    // "cn" or "global": the first call asks the region services in order, later calls answer
    // the stored result; concurrent first callers wait for the one detection.
    std::string region();

    // The candidate addresses of a file URL, in the region's order; sources left empty are left
    // out, and an empty URL has none.
    std::vector<std::string> mirror_candidates(std::string_view url, std::string_view region) const;
    // The size a header-only request reports for the first candidate that tells one; 0 otherwise.
    std::uint64_t probe_content_length(const std::vector<std::string>& candidates);
    // The catalogue's size of each file, else the probed one.
    std::vector<std::uint64_t> resolve_download_sizes(const std::vector<ModelFileSpec>& files, std::string_view region);

    // Fetches url into part (replaced), following redirects, retrying transient failures and
    // resuming a broken-off body; `on_bytes` gets the part file's size every progress interval.
    // At most max_bytes are accepted. The error is the transfer's text.
    Result<void> fetch_to_file(const std::string& url, const std::filesystem::path& part, std::uint64_t max_bytes,
                               const std::function<void(std::uint64_t)>& on_bytes);

private:
    Options m_options;
    std::unique_ptr<net::HttpClient> m_client;
    std::once_flag m_region_once;
    std::string m_region;
};

// "<what>：<cause>；<cause>..." with the transfer's own text for every candidate tried (each names
// its address), so the user sees the real reason; without candidates, that none is configured.
std::string all_candidates_failed(std::string_view what, const std::vector<std::string>& causes);

// Region from a region service's answer: "cn" for the country code CN in any case, "global"
// for another code; none for an answer without a code.
std::optional<std::string> region_from_answer(std::string_view body);
// url with every occurrence of github_base replaced by prefix.
std::string rewrite_github_url(std::string_view url, std::string_view github_base, std::string_view prefix);

// ---- Offline runtime component ----

// "quarn-stt-runtime-linux-x86_64.tar.gz".
std::string runtime_archive_name();
// The runtime's addresses: the maker's server, the GitHub release, then through each proxy.
std::vector<std::string> runtime_candidates(const DownloadEndpoints& endpoints, std::string_view tag);
// Makes the current version's runtime ready: downloaded, verified, unpacked and put in place.
// Nothing happens when it is ready already.
Result<void> ensure_stt_runtime(const platform::Paths& paths, DownloadService& service, const ProgressSink& progress,
                                std::string_view provider, std::string_view model_id);
// Checks the archive's digest, unpacks it with tar into a staging folder beside runtime_dir,
// checks the programs and moves it into place.
Result<void> install_runtime_archive(const std::filesystem::path& archive, const std::filesystem::path& runtime_dir,
                                     std::string_view expected_sha256);

// ---- Model installation ----

// One installation at a time in the process (AppState's flag); "已有一个模型正在下载，请等待它完成"
// for a second. Answers the model status list.
Result<nlohmann::json> with_model_download_lock(shell::AppState& state, const std::function<Result<nlohmann::json>()>& install);
// Installs a catalogue model: space check, then its script or its files (with the engine's program
// or the speaker environment first), the files fetched from `sources` (the service's endpoints are
// made from them); answers the model status list.
Result<nlohmann::json> download_local_model(const platform::Paths& paths, DownloadService& service,
                                            const DownloadSources& sources, const ProgressSink& progress,
                                            std::string_view provider, std::string_view model_id);
// The file installation proper: the files not yet in dir, each fetched from its candidates,
// checked against its digest and moved into place. A file without a known digest is refused
// before anything is fetched.
Result<void> install_model_files(DownloadService& service, const ProgressSink& progress, std::string_view provider,
                                 std::string_view model_id, const std::filesystem::path& dir,
                                 const std::vector<ModelFileSpec>& files);

}  // namespace quarn::local_transcription
