// Connection descriptors: reading them, checking a session's list of them, and choosing the
// protocol their provider id names.

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/text.h"
#include "live_translation/protocol.h"
#include "live_translation/protocol_dashscope.h"
#include "live_translation/protocol_tencent.h"
#include "live_translation/protocol_volc.h"
#include "live_translation/provider_stream.h"
#include "logging/logging.h"
#include "net/redaction.h"
#include "net/websocket_client.h"

namespace quarn::live_translation {
namespace {

// Reads connection descriptors from JSON, checks a session's list of them, and turns each into a
// provider stream. validate_connections rejects duplicate sources, disallowed endpoints and keys
// with non-printable characters, and builds each descriptor's protocol to run its own validate.
// Log lines show only a redacted endpoint and a key's length. attach_connections aborts any
// streams a session already has, validates the new list, then creates an audio route, a
// StreamControl and a protocol per source and spawns the provider stream while holding the routes
// and handles locks.
constexpr std::string_view kLog = "live_translation";
using Extras = std::map<std::string, std::string>;

// An absent provider reads as the empty string through value_or, so it selects the direct protocol
// too.
constexpr std::string_view kDirectIds[] = {"", "direct", "backend", "quarn_backend", "ilivedata_direct"};

// Secure WebSocket, or plain WebSocket to the loopback host itself as the parsed URL names it
// (never "ws://localhost.evil/" or "ws://localhost@evil/").
bool endpoint_allowed(std::string_view url) {
    if (url.starts_with("wss://")) return true;
    return url.starts_with("ws://") && net::check_websocket_url(url).has_value();
}

// Printable ASCII only, once trimmed: no inner blank, no control or invisible character.
bool key_printable(std::string_view key) {
    // Checked after trimming, each byte must lie in 0x21-0x7E; an empty or all-blank key passes,
    // since all_of holds on an empty range.
    return std::ranges::all_of(core::trim_white_space(key), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// The endpoint as a log line may show it: no password, no query except which model it asks for.
std::string shown_endpoint(std::string_view url) {
    const auto query_at = url.find('?');
    // The part before the first ? or # is passed through redact_url.
    std::string shown = net::redact_url(url.substr(0, std::min(query_at, url.find('#'))));
    if (query_at == std::string_view::npos) return shown;
    std::string_view query = url.substr(query_at + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view parameter = query.substr(0, amp);
        if (parameter.starts_with("model=")) return fmt::format("{}?model={}", shown, parameter.substr(6));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return shown;
}

// Only whether a key is set and how long it is (checked to be ASCII), never any of its characters.
std::string shown_key(std::string_view key) {
    const std::string_view trimmed = core::trim_white_space(key);
    if (trimmed.empty()) return "none";
    // The length is counted after trimming, matching what key_printable checked.
    return fmt::format("set(len {})", trimmed.size());
}

}  // namespace

Result<void> decode(const json::Value& value, ConnectionDescriptor& descriptor) {
    return json::decode_struct(value, "ConnectionDescriptor",
                               {json::required("source", descriptor.source), json::required("url", descriptor.url),
                                json::optional("provider", descriptor.provider), json::optional("apiKey", descriptor.api_key),
                                json::optional("extra", descriptor.extra)});
}

Result<std::unique_ptr<LiveProtocol>> create_protocol(const ConnectionDescriptor& descriptor, bool transcribe_only) {
    const std::string provider = descriptor.provider.value_or("");
    // Direct ids are matched first; qwen and dashscope share one protocol, and any other id is an
    // error.
    if (std::ranges::find(kDirectIds, provider) != std::end(kDirectIds)) return make_direct_protocol();
    if (provider == "qwen" || provider == "dashscope")
        return make_dashscope_protocol(descriptor.api_key.value_or(""), descriptor.extra.value_or(Extras{}), transcribe_only);
    if (provider == "volc") return make_volc_protocol(descriptor.api_key.value_or(""), transcribe_only);
    if (provider == "tencent") return make_tencent_protocol(descriptor.extra.value_or(Extras{}));
    return fail(fmt::format("未知的实时翻译引擎协议：{}", provider));
}

Result<void> validate_connections(const std::vector<ConnectionDescriptor>& connections) {
    std::set<AudioSource> seen;
    for (const auto& descriptor : connections) {
        // Each source may appear once; the second descriptor for a source fails the whole list.
        if (!seen.insert(descriptor.source).second)
            return fail(fmt::format("duplicate {} translation connection", source_label(descriptor.source)));
        if (!endpoint_allowed(descriptor.url)) return fail("translation connection must use wss://");
        if (!key_printable(descriptor.api_key.value_or("")))
            return fail("引擎密钥包含不可见字符（复制时可能带入了隐藏字符），请删除后重新输入。");
        // Protocols built here only run validate and are discarded; attach_connections builds the
        // ones it uses, with the session's transcribe_only.
        auto protocol = TRY(create_protocol(descriptor, false));
        TRY(protocol->validate());
    }
    // Endpoints are logged only after every descriptor passed.
    for (const auto& descriptor : connections)
        logging::info(kLog, "Live translation endpoint attached: source={} provider={} url={} key={}",
                      source_label(descriptor.source), descriptor.provider.value_or("backend"),
                      shown_endpoint(descriptor.url), shown_key(descriptor.api_key.value_or("")));
    return {};
}

void abort_streams(LiveSession& session) {
    auto& streams = session.streams();
    // Routes are locked before handles, the same order attach_connections uses, so the two cannot
    // deadlock.
    std::unique_lock routes(streams.routes_lock);
    std::lock_guard handles(streams.handles_lock);
    for (auto& [source, control] : streams.handles) control->abort();
    streams.handles.clear();
    streams.routes.clear();
}

Result<void> attach_connections(const host::AppHandle& app, const std::shared_ptr<LiveSession>& session,
                                std::uint32_t epoch, std::uint64_t time_base, std::vector<ConnectionDescriptor> connections,
                                std::shared_ptr<const StreamClock> clock) {
    // Old streams are aborted before validation, so a rejected list leaves the session with no
    // streams at all.
    abort_streams(*session);
    TRY(validate_connections(connections));
    auto& streams = session->streams();
    std::unique_lock routes(streams.routes_lock);
    std::lock_guard handles(streams.handles_lock);
    // The provider id comes from the first connection only; an absent provider is recorded as
    // quarn_backend.
    if (!connections.empty()) session->set_provider_id(connections.front().provider.value_or("quarn_backend"));
    for (auto& descriptor : connections) {
        auto route = std::make_shared<AudioRoute>();
        // The session holds the sending end; the stream task gets the route, so clearing routes
        // drops the sender and the task sees the sender gone.
        streams.routes[descriptor.source] = std::make_shared<AudioRouteSender>(route);
        // A target language of "none" makes each protocol transcribe without translating.
        const bool transcribe_only = session->target_language() == "none";
        auto protocol = TRY(create_protocol(descriptor, transcribe_only));
        auto control = std::make_shared<StreamControl>();
        streams.handles[descriptor.source] = control;
        spawn_provider_stream({.app = app,
                               .session = session,
                               .url = std::move(descriptor.url),
                               .source = descriptor.source,
                               .epoch = epoch,
                               .time_base = time_base,
                               .route = std::move(route),
                               .protocol = std::move(protocol),
                               .control = std::move(control),
                               .clock = clock});
    }
    return {};
}

}  // namespace quarn::live_translation
