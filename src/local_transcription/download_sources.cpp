// Where downloads come from and how one file is fetched: the region, the candidate addresses of a
// hub file, remote sizes, the progress event, and the transfer itself through the shared client.

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "host/host.h"
#include "local_transcription/download_hosts.h"
#include "local_transcription/downloads.h"
#include "logging/logging.h"
#include "net/http_client.h"
#include "storage/storage.h"

namespace quarn::local_transcription {
namespace {

using namespace std::chrono_literals;

std::string https_base(std::string_view host) { return fmt::format("https://{}/", host); }

// A missing or unreadable part file counts as 0 bytes. This is what fetch_to_file reports before
// an attempt that starts from nothing.
std::uint64_t file_size_or_zero(const fs::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// Failures curl's --retry would try again: no connection, a broken-off body, a timeout, or a
// status that says "later".
// The transfer's answer, an error status counted as a failure.
net::HttpResult<net::HttpResponse> send_checked(net::HttpClient& client, net::HttpRequest request) {
    auto answer = client.send(std::move(request));
    if (!answer) return answer;
    return net::error_for_status(std::move(*answer));
}

// Only these failures are retried. A 404 or 403 fails at once, while a 503 or a body cut off
// midway is tried again by fetch_to_file. Errors of any other kind are final.
bool transient(const net::HttpError& error) {
    using Kind = net::HttpError::Kind;
    if (error.kind == Kind::connect || error.kind == Kind::body) return true;
    if (error.kind == Kind::status)
        return error.status == 408 || error.status == 429 || error.status == 500 || error.status == 502 ||
               error.status == 503 || error.status == 504;
    return false;
}

}  // namespace

DownloadEndpoints configured_download_endpoints() {
    DownloadEndpoints endpoints;
    endpoints.hub_base = https_base(kModelHubHost);
    endpoints.hub_http_base = fmt::format("http://{}/", kModelHubHost);
    endpoints.mirror_base = https_base(kModelMirrorHost);
    endpoints.second_hub_base = https_base(kSecondHubHost);
    endpoints.region_services = {fmt::format("https://{}/json", kRegionServiceHost),
                                 fmt::format("https://{}/json/?fields=countryCode", kSecondRegionServiceHost)};
    endpoints.runtime_server_base = https_base(kRuntimeServerHost);
    endpoints.github_base = https_base(kGithubHost);
    endpoints.runtime_repository = std::string(kRuntimeRepository);
    endpoints.github_proxy_prefixes = {https_base(kGithubProxyHost) + endpoints.github_base,
                                       https_base(kSecondGithubProxyHost) + endpoints.github_base};
    endpoints.runtime_sha256 = std::string(kSha256SttRuntime);
    return endpoints;
}

// ordered_json keeps the keys in the order the front end reads them. A missing percent or error is
// sent as null rather than left out.
nlohmann::ordered_json download_progress_json(const DownloadProgress& progress) {
    nlohmann::ordered_json payload;
    payload["provider"] = progress.provider;
    payload["modelId"] = progress.model_id;
    payload["receivedBytes"] = progress.received_bytes;
    payload["totalBytes"] = progress.total_bytes;
    payload["percent"] = progress.percent ? nlohmann::ordered_json(*progress.percent) : nullptr;
    payload["phase"] = progress.phase;
    payload["error"] = progress.error ? nlohmann::ordered_json(*progress.error) : nullptr;
    return payload;
}

void emit_download_progress(const host::AppHandle& app, const DownloadProgress& progress) {
    app.emit(kDownloadProgressEvent, download_progress_json(progress));
}

// Worked example: received 150 of total 400 is 37.5, which is cut to 37. The received count is
// clamped to the total, so an overrun gives 100. A lower cap such as 99 holds the figure back
// until some later step is done. The long double keeps received * 100 from overflowing 64 bits.
std::optional<std::uint64_t> progress_percent(std::uint64_t received, std::uint64_t total, std::uint64_t cap) {
    if (total == 0) return std::nullopt;
    long double percent = static_cast<long double>(std::min(received, total)) * 100 / total;
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(percent), cap);
}

// The client is made once here and shared by every transfer, probe and region query of this
// service. A user's CA bundle therefore takes effect only in a new service.
DownloadService::DownloadService(Options options) : m_options(std::move(options)) {
    net::HttpClientOptions client;
    client.extra_ca_pem = m_options.extra_ca_pem;
    client.user_agent = "Quarn";
    m_client = std::make_unique<net::HttpClient>(std::move(client));
}

DownloadService::~DownloadService() = default;

// A test's override wins over the real disk query.
std::optional<std::uint64_t> DownloadService::free_space(const fs::path& path) const {
    if (m_options.free_space) return m_options.free_space(path);
    return storage::disk_space(path);
}

// The first of "country" and "countryCode" that holds a string is used. An empty code, or no
// string under either key, gives none, so that region() goes on to the next service.
std::optional<std::string> region_from_answer(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const std::string* code = nullptr;
    for (const char* key : {"country", "countryCode"}) {
        auto found = parsed->find(key);
        if (found != parsed->end() && found->is_string()) {
            code = &found->get_ref<const std::string&>();
            break;
        }
    }
    if (!code || code->empty()) return std::nullopt;
    // OR-ing with 0x20 lowers an ASCII upper-case letter ('C' 0x43 becomes 'c' 0x63), so "CN",
    // "cn" and "Cn" all give "cn". Any other code, such as "US", gives "global".
    bool china = code->size() == 2 && ((*code)[0] | 0x20) == 'c' && ((*code)[1] | 0x20) == 'n';
    return china ? "cn" : "global";
}

std::string DownloadService::region() {
    // "global" stands if every service fails or answers without a code. The result is kept for the
    // service's lifetime, so a change of network is not noticed until a new service is made.
    std::call_once(m_region_once, [this] {
        m_region = "global";
        for (const std::string& url : m_options.endpoints.region_services) {
            // Only https: the answer steers where models come from.
            if (!url.starts_with("https://")) continue;
            net::HttpRequest request;
            request.url = url;
            request.timeouts = {.connect = 3s, .stall = std::nullopt, .total = 5s};
            // A region answer is small; 64 KiB is enough to hold one.
            request.max_response_bytes = 64 << 10;
            auto answer = send_checked(*m_client, std::move(request));
            if (!answer) continue;
            if (auto region = region_from_answer(answer->body)) {
                m_region = std::move(*region);
                break;
            }
        }
        logging::info("", "[stt] 下载区域：{}", m_region);
    });
    return m_region;
}

// Worked example: for hub_base + "org/m/resolve/main/a.bin", the rest is
// "org/m/resolve/main/a.bin". The second hub gets "models/org/m/...". In "cn" the order is second
// hub, mirror, hub; otherwise it is hub, mirror, second hub. A URL that is not on the hub is
// returned alone, unchanged.
std::vector<std::string> DownloadService::mirror_candidates(std::string_view url, std::string_view region) const {
    const DownloadEndpoints& e = m_options.endpoints;
    if (url.empty()) return {};
    const bool https_hub = !e.hub_base.empty() && url.starts_with(e.hub_base);
    const bool http_hub = !e.hub_base.empty() && url.starts_with(e.hub_http_base);
    if (!https_hub && !http_hub) return {std::string(url)};
    const std::string rest(url.substr(https_hub ? e.hub_base.size() : e.hub_http_base.size()));
    // Sources the user left empty are left out.
    std::optional<std::string> mirror, second;
    if (!e.mirror_base.empty()) mirror = e.mirror_base + rest;
    // The second hub is offered only for the https form of a hub URL.
    if (https_hub && !e.second_hub_base.empty()) second = e.second_hub_base + "models/" + rest;
    // The original is the hub's plain-http form at worst; it is fetched as https.
    std::string original = e.hub_base + rest;
    std::vector<std::string> list;
    if (region == "cn") {
        if (second) list.push_back(*second);
        if (mirror) list.push_back(*mirror);
        list.push_back(std::move(original));
    } else {
        list.push_back(std::move(original));
        if (mirror) list.push_back(*mirror);
        if (second) list.push_back(*second);
    }
    return list;
}

// Candidates are probed in order with HEAD. A failed send, a non-2xx status, a missing header, a
// value with trailing text such as "12x", or "0" each move on to the next candidate. Surrounding
// white space and a leading "+" are accepted, so " +123 " reads as 123.
std::uint64_t DownloadService::probe_content_length(const std::vector<std::string>& candidates) {
    for (const std::string& candidate : candidates) {
        net::HttpRequest request;
        request.method = "HEAD";
        request.url = candidate;
        request.timeouts = {.connect = 8s, .stall = std::nullopt, .total = 10s};
        auto answer = m_client->send(std::move(request));
        if (!answer || answer->status < 200 || answer->status > 299) continue;
        auto length = answer->header("content-length");
        if (!length) continue;
        std::string_view text = core::trim_white_space(*length);
        if (text.starts_with('+')) text.remove_prefix(1);
        std::uint64_t value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc() && end == text.data() + text.size() && value != 0) return value;
    }
    return 0;
}

// Sizes come back in the order of the files. A catalogue size of 0 means unknown and triggers a
// probe, and a failed probe leaves 0.
std::vector<std::uint64_t> DownloadService::resolve_download_sizes(const std::vector<ModelFileSpec>& files,
                                                                   std::string_view region) {
    std::vector<std::uint64_t> sizes;
    for (const ModelFileSpec& file : files)
        sizes.push_back(file.size_bytes != 0 ? file.size_bytes
                                             : probe_content_length(mirror_candidates(file.url, region)));
    return sizes;
}

Result<void> DownloadService::fetch_to_file(const std::string& url, const fs::path& part, std::uint64_t max_bytes,
                                            const std::function<void(std::uint64_t)>& on_bytes) {
    std::error_code ignored;
    // Removing the part first makes attempt 0 start from an empty file. Later attempts append to
    // what arrived.
    fs::remove(part, ignored);
    auto delay = m_options.retry_delay;
    // There are at most retries + 1 attempts. With a delay of 1000 ms and 3 retries, the waits are
    // 1000, 2000 and 4000 ms, and a fourth transient failure is returned.
    for (int attempt = 0;; ++attempt) {
        net::HttpRequest request;
        request.url = url;
        // A retry continues what arrived; a server that ignores the range sends it all again.
        request.response_to = net::SaveToFile{part, attempt > 0};
        request.max_response_bytes = max_bytes;
        request.timeouts = {.connect = 20s, .stall = 60s, .total = std::nullopt};
        auto last = std::chrono::steady_clock::now();
        // The size is reported before each attempt, so a resumed transfer shows where it picks up.
        on_bytes(file_size_or_zero(part));
        request.on_progress = [&](const net::Progress& progress) {
            auto now = std::chrono::steady_clock::now();
            // Progress is passed on at most once per progress interval, so fast transfers do not
            // flood the front end.
            if (now - last < m_options.progress_interval) return;
            last = now;
            on_bytes(progress.received);
        };
        auto answer = send_checked(*m_client, std::move(request));
        if (answer) return {};
        // A failure that is not transient ends the loop at once, whatever retries remain.
        if (attempt >= m_options.retries || !transient(answer.error())) return fail(answer.error().text);
        logging::warn("", "[stt] 下载中断，{} ms 后重试：{}", delay.count(), answer.error().text);
        std::this_thread::sleep_for(delay);
        delay *= 2;
    }
}

// Worked example: what "X" with causes {"a", "b"} gives "X：a；b". With no causes, the text says
// instead that no address was available.
std::string all_candidates_failed(std::string_view what, const std::vector<std::string>& causes) {
    if (causes.empty()) return fmt::format("{}：没有可用的下载地址，请检查下载来源设置", what);
    std::string text = fmt::format("{}：", what);
    for (std::size_t i = 0; i < causes.size(); ++i) text += (i == 0 ? "" : "；") + causes[i];
    return text;
}

// Every occurrence of the base is replaced, not just a leading one.
std::string rewrite_github_url(std::string_view url, std::string_view github_base, std::string_view prefix) {
    return core::replace_all(url, github_base, prefix);
}

}  // namespace quarn::local_transcription
