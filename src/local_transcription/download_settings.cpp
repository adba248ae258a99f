// The user's download sources: reading and checking them, their file, the endpoints and file
// addresses they give, and the service that downloads with them.

#include "local_transcription/download_settings.h"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "local_transcription/download_hosts.h"
#include "local_transcription/local_transcription.h"
#include "logging/logging.h"
#include "store/store.h"

namespace quarn::local_transcription {
namespace {

constexpr std::string_view kSourcesFile = "download-sources.json";

// Ties a JSON key to a DownloadSources string member, so reading, writing and checking loop over
// one table; only modelHubHost must be non-empty.
struct HostField {
    std::string_view key;
    std::string DownloadSources::* member;
    bool required;
};
constexpr HostField kHostFields[] = {
    {"modelHubHost", &DownloadSources::model_hub_host, true},
    {"modelMirrorHost", &DownloadSources::model_mirror_host, false},
    {"secondHubHost", &DownloadSources::second_hub_host, false},
    {"runtimeServerHost", &DownloadSources::runtime_server_host, false},
    {"githubHost", &DownloadSources::github_host, false},
};

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A DNS name or an IPv4 address, with an optional port: nothing that could carry a path, a user
// or a second address into the URL built from it.
bool is_host_and_port(std::string_view text) {
    // Checks an optional port after the last colon first, then the host's dot-separated labels.
    // Each label is 1 to 63 letters, digits or hyphens, with no hyphen at either end. For example
    // "a.b:443" passes, "a..b" fails on an empty label and "x:0" fails on its port.
    std::string_view host = text;
    if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
        std::string_view port = text.substr(colon + 1);
        // Allowing at most five digits keeps the value well within unsigned range before the 65535
        // check.
        if (port.empty() || port.size() > 5) return false;
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > 65535) return false;
        host = text.substr(0, colon);
    }
    if (host.empty() || host.size() > 253) return false;
    std::size_t label = 0;
    // The loop runs one step past the end so the last label is checked too; label == 0 is tested
    // first, so host[i - 1] is never read before the start.
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            if (label == 0 || label > 63 || host[i - 1] == '-' || host[i - label] == '-') return false;
            label = 0;
        } else if (is_alnum(host[i]) || host[i] == '-') {
            ++label;
        } else {
            return false;
        }
    }
    return true;
}

// "host", "host:port" or the same after "https://" and before one "/".
Result<std::string> read_host(std::string_view key, std::string_view written, bool required) {
    std::string_view text = core::trim_white_space(written);
    std::string lower(text.substr(0, std::min<std::size_t>(text.size(), 8)));
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower.starts_with("https://")) {
        text.remove_prefix(8);
    } else if (text.find("://") != std::string_view::npos) {
        return fail(fmt::format("{} 必须是 HTTPS 地址的主机：{}", key, written));
    }
    // Only one trailing slash is dropped; any other '/' then fails the host check.
    if (text.ends_with('/')) text.remove_suffix(1);
    if (text.empty()) {
        if (required) return fail(fmt::format("{} 不能为空", key));
        // An optional host left blank is stored as empty, which later yields an empty base for its
        // endpoints.
        return std::string();
    }
    if (!is_host_and_port(text)) return fail(fmt::format("{} 不是有效的主机名：{}", key, written));
    return std::string(text);
}

// Exactly one slash; each side non-empty, not "." or "..", and made of letters, digits, '-', '_'
// and '.'.
bool is_repository(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) return false;
    for (std::string_view part : {text.substr(0, slash), text.substr(slash + 1)}) {
        if (part.empty() || part == "." || part == "..") return false;
        for (char c : part)
            if (!is_alnum(c) && c != '-' && c != '_' && c != '.') return false;
    }
    return true;
}

bool is_lower_hex_digest(std::string_view digest) {
    if (digest.size() != 64) return false;
    for (char c : digest)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string https_base(std::string_view host) { return host.empty() ? std::string() : fmt::format("https://{}/", host); }

// An absent key gives an empty optional and a non-string value an error, so defaults survive only
// for keys that are missing.
Result<std::optional<std::string>> text_member(const nlohmann::json& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end()) return std::optional<std::string>();
    if (!found->is_string()) return fail(fmt::format("{} 必须是文本", key));
    return std::optional<std::string>(found->get<std::string>());
}

// Keys must be downloadable file names from digest_names. A blank digest is skipped, so the
// build's digest stays in use. Other digests are lowercased before the check, so uppercase hex is
// accepted.
Result<std::map<std::string, std::string>> read_digests(const nlohmann::json& value) {
    if (!value.is_object()) return fail("sha256 必须是以文件名为键的对象");
    const auto names = digest_names();
    std::map<std::string, std::string> digests;
    for (const auto& [name, digest] : value.items()) {
        bool known = false;
        for (const auto& [file, build] : names) known = known || file == name;
        if (!known) return fail(fmt::format("sha256 中的文件名不是可下载的文件：{}", name));
        if (!digest.is_string()) return fail(fmt::format("{} 的 SHA-256 必须是文本", name));
        std::string text(core::trim_white_space(digest.get_ref<const std::string&>()));
        if (text.empty()) continue;
        for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        if (!is_known_digest(text)) return fail(fmt::format("{} 的 SHA-256 应为 64 位十六进制字符：{}", name, text));
        digests.emplace(name, std::move(text));
    }
    return digests;
}

// The sources file sits beside config.json in the same folder.
fs::path sources_path(const fs::path& config_file) { return config_file.parent_path() / kSourcesFile; }

}  // namespace

// Positional fields follow the member order of DownloadSources and end with an empty digest map.
DownloadSources default_download_sources() {
    return {std::string(kModelHubHost),       std::string(kModelMirrorHost), std::string(kSecondHubHost),
            std::string(kRuntimeServerHost), std::string(kGithubHost),      std::string(kWhisperGgmlRepository),
            {}};
}

// Unknown keys fail the whole read before anything is taken. Keys left out keep the build
// defaults, so a partial object overrides only what it names.
Result<DownloadSources> read_download_sources(const nlohmann::json& value) {
    if (!value.is_object()) return fail("下载来源设置必须是一个对象");
    for (const auto& [key, member] : value.items()) {
        bool known = key == "whisperRepository" || key == "sha256";
        for (const HostField& field : kHostFields) known = known || key == field.key;
        if (!known) return fail(fmt::format("未知的下载来源设置：{}", key));
    }
    DownloadSources sources = default_download_sources();
    for (const HostField& field : kHostFields)
        if (auto text = TRY(text_member(value, field.key)))
            sources.*field.member = TRY(read_host(field.key, *text, field.required));
    if (auto text = TRY(text_member(value, "whisperRepository"))) {
        std::string_view repository = core::trim_white_space(*text);
        if (!is_repository(repository)) return fail(fmt::format("whisperRepository 应写作 所有者/名称：{}", *text));
        sources.whisper_repository = std::string(repository);
    }
    // A present sha256 object replaces the digest map as a whole; it is not merged with anything.
    if (auto digests = value.find("sha256"); digests != value.end()) sources.sha256 = TRY(read_digests(*digests));
    return sources;
}

// Writes every host key, the repository and an sha256 object, even an empty one, so each key it
// writes is one that read_download_sources accepts.
nlohmann::json download_sources_json(const DownloadSources& sources) {
    nlohmann::json out;
    for (const HostField& field : kHostFields) out[std::string(field.key)] = sources.*field.member;
    out["whisperRepository"] = sources.whisper_repository;
    nlohmann::json digests = nlohmann::json::object();
    for (const auto& [name, digest] : sources.sha256) digests[name] = digest;
    out["sha256"] = std::move(digests);
    return out;
}

// A missing file gives the build defaults, and a file that does not parse or check is set aside
// for the defaults. Only a failure to reach the config folder or to read the file is an error.
Result<DownloadSources> load_download_sources(const platform::Paths& paths) {
    fs::path file = sources_path(TRY(stt_config_path(paths)));
    auto text = TRY(local_store::read_file_if_exists(file));
    if (!text) return default_download_sources();
    auto parsed = json::parse(*text);
    auto sources = parsed ? read_download_sources(*parsed) : Result<DownloadSources>(fail(parsed.error()));
    if (sources) return std::move(*sources);
    auto kept = local_store::preserve_unreadable(file);
    logging::warn("", "[stt] 下载来源设置无法读取（{}），{}；改用默认来源", sources.error(),
                  kept ? "已保留为 " + kept->string() : "也无法保留：" + kept.error());
    return default_download_sources();
}

Result<void> save_download_sources(const platform::Paths& paths, const DownloadSources& sources) {
    fs::path file = sources_path(TRY(stt_config_path(paths)));
    // Saved with two-space indentation through a "json.tmp" temporary.
    return local_store::write_atomic_via(file, download_sources_json(sources).dump(2), "json.tmp");
}

// Accepts 64 lowercase hex characters, at least one of which is not '0'.
bool is_known_digest(std::string_view digest) {
    return is_lower_hex_digest(digest) && digest.find_first_not_of('0') != std::string_view::npos;
}

// Starts from configured_download_endpoints and overwrites each base from the user's hosts; an
// empty host yields an empty HTTPS base.
DownloadEndpoints download_endpoints(const DownloadSources& sources) {
    DownloadEndpoints endpoints = configured_download_endpoints();
    endpoints.hub_base = https_base(sources.model_hub_host);
    endpoints.hub_http_base = fmt::format("http://{}/", sources.model_hub_host);
    endpoints.mirror_base = https_base(sources.model_mirror_host);
    endpoints.second_hub_base = https_base(sources.second_hub_host);
    endpoints.runtime_server_base = https_base(sources.runtime_server_host);
    // The build's GitHub base is kept before it is overwritten, because the proxy prefixes are
    // rewritten against it.
    const std::string build_github = endpoints.github_base;
    endpoints.github_base = https_base(sources.github_host);
    // The proxies' prefixes end in GitHub's base: they follow the user's GitHub.
    for (std::string& prefix : endpoints.github_proxy_prefixes) {
        if (prefix.ends_with(build_github)) prefix.resize(prefix.size() - build_github.size());
        prefix = endpoints.github_base.empty() ? std::string() : prefix + endpoints.github_base;
    }
    std::erase(endpoints.github_proxy_prefixes, std::string());
    // A user digest for the runtime archive overrides the build's runtime_sha256.
    if (auto user = sources.sha256.find(runtime_archive_name()); user != sources.sha256.end())
        endpoints.runtime_sha256 = user->second;
    return endpoints;
}

// Rewrites each file URL from the build's bases to the user's. The Whisper repository base is
// tested before the plain hub base, which is its prefix. For example, build hub + build repository
// + "/x.bin" becomes user hub + user repository + "/x.bin". URLs under the build GitHub base
// become empty when the user clears the GitHub host; other URLs are kept as they are.
std::vector<ModelFileSpec> locate_files(const std::vector<ModelFileSpec>& files, const DownloadSources& sources) {
    const DownloadSources build = default_download_sources();
    const std::string build_whisper = https_base(build.model_hub_host) + build.whisper_repository + "/";
    const std::string build_hub = https_base(build.model_hub_host);
    const std::string build_github = https_base(build.github_host);
    std::vector<ModelFileSpec> located;
    for (ModelFileSpec file : files) {
        std::string_view url = file.url;
        if (url.starts_with(build_whisper))
            file.url = https_base(sources.model_hub_host) + sources.whisper_repository + "/" +
                       std::string(url.substr(build_whisper.size()));
        else if (url.starts_with(build_hub))
            file.url = https_base(sources.model_hub_host) + std::string(url.substr(build_hub.size()));
        else if (url.starts_with(build_github))
            file.url = sources.github_host.empty() ? std::string()
                                                   : https_base(sources.github_host) +
                                                         std::string(url.substr(build_github.size()));
        // User digests are matched by file name and replace the spec's digest.
        if (auto user = sources.sha256.find(file.name); user != sources.sha256.end()) file.sha256 = user->second;
        located.push_back(std::move(file));
    }
    return located;
}

// Lists the catalogue's files first, then the runtime archive, each with its build digest, or none
// when that digest fails is_known_digest.
std::vector<std::pair<std::string, std::optional<std::string>>> digest_names() {
    std::vector<std::pair<std::string, std::optional<std::string>>> names;
    auto known = [](std::string_view digest) {
        return is_known_digest(digest) ? std::optional<std::string>(digest) : std::nullopt;
    };
    for (const ModelSpec& spec : model_catalogue())
        for (const ModelFileSpec& file : model_download_files(spec)) names.emplace_back(file.name, known(file.sha256));
    names.emplace_back(runtime_archive_name(), known(kSha256SttRuntime));
    return names;
}

// An unset or empty SSL_CERT_FILE means no extra CA. A set one must name an existing, readable
// file holding a PEM certificate header, or the download service cannot be built.
Result<std::optional<std::string>> user_ca_bundle() {
    const char* named = std::getenv("SSL_CERT_FILE");
    if (named == nullptr || *named == '\0') return std::optional<std::string>();
    auto text = local_store::read_file_if_exists(named);
    if (!text) return fail(fmt::format("无法读取 SSL_CERT_FILE 指定的证书文件（{}）：{}", named, text.error()));
    if (!*text) return fail(fmt::format("SSL_CERT_FILE 指定的证书文件不存在：{}", named));
    if ((*text)->find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        return fail(fmt::format("SSL_CERT_FILE 指定的文件中没有 PEM 证书：{}", named));
    return std::optional<std::string>(std::move(**text));
}

// Answers the current sources, the build defaults without digests, each downloadable file's build
// digest or null, and the SSL_CERT_FILE path if one is set.
Result<nlohmann::json> download_sources_answer(const platform::Paths& paths) {
    nlohmann::json answer;
    answer["sources"] = download_sources_json(TRY(load_download_sources(paths)));
    nlohmann::json defaults = download_sources_json(default_download_sources());
    defaults.erase("sha256");
    answer["defaults"] = std::move(defaults);
    nlohmann::json digests = nlohmann::json::array();
    for (const auto& [name, build] : digest_names())
        digests.push_back({{"name", name}, {"buildSha256", build ? nlohmann::json(*build) : nullptr}});
    answer["digests"] = std::move(digests);
    const char* bundle = std::getenv("SSL_CERT_FILE");
    answer["caBundle"] = bundle && *bundle ? nlohmann::json(core::to_utf8_lossy(bundle)) : nullptr;
    return answer;
}

// Keeps one service for the process, keyed by the sources' JSON and the CA text. A new service is
// built only when either changes, and callers still holding the old shared_ptr keep using it.
Result<std::shared_ptr<DownloadService>> download_service_for(const platform::Paths& paths) {
    DownloadSources sources = TRY(load_download_sources(paths));
    std::optional<std::string> ca = TRY(user_ca_bundle());
    // The newline separates the sources' JSON from the CA text in the key.
    std::string key = download_sources_json(sources).dump() + '\n' + ca.value_or("");
    // Function-local statics share one mutex; the sources and the CA file are read before locking,
    // so every call still reads both.
    static std::mutex mutex;
    static std::shared_ptr<DownloadService> current;
    static std::string current_key;
    std::lock_guard lock(mutex);
    if (!current || key != current_key) {
        current = std::make_shared<DownloadService>(
            DownloadService::Options{.endpoints = download_endpoints(sources), .extra_ca_pem = std::move(ca)});
        current_key = std::move(key);
    }
    return current;
}

}  // namespace quarn::local_transcription
