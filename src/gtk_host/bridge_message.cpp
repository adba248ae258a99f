/*
 * Turns a page's bridge text into a command, a body and headers, formats the answer sent back, and
 * decides three things about URLs: which ones are the app's own pages, how a window spec's url
 * maps onto the app scheme, and whether the opener scope lets a URL be opened outside. Decoding is
 * strict: unknown members, a wrong type, args together with bytes, or malformed base64 each fail
 * with an "invalid bridge message" text. The body is the args object or the decoded bytes, and an
 * empty object when neither is given. opener_allows reads the "opener" global scope from the
 * access rules and matches URLs with fnmatch.
 */
#include "gtk_host/bridge_message.h"

#include <fnmatch.h>

#include <fmt/format.h>

#include "config/config.h"
#include "core/json.h"

namespace quarn::host::gtk {
namespace {

constexpr std::string_view kAppOrigin = "app://localhost";
constexpr std::size_t kLongestCommand = 256;

auto invalid(std::string_view why) { return fail(fmt::format("invalid bridge message: {}", why)); }

// Standard base64 with padding; nothing else is accepted.
Result<shell::Bytes> decode_base64(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // Padding must make the length a multiple of 4; an empty text passes this check and decodes to
    // no bytes.
    if (text.size() % 4 != 0) return invalid("bytes are not base64");
    // Only the trailing '=' signs are stripped, so any '=' further in, such as the third one in
    // "===", reaches value() and is refused.
    std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    shell::Bytes bytes;
    bytes.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int held = 0;
    for (char c : text.substr(0, text.size() - padding)) {
        int v = value(c);
        if (v < 0) return invalid("bytes are not base64");
        // Only the low bits of this accumulator matter, since each byte is taken from the top 8 of
        // the held bits and cast to 8 bits. For "TWE=", three symbols give 18 bits: a byte is
        // emitted at 12 bits and another at 10, and the last 2 bits are dropped unchecked.
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            bytes.push_back(static_cast<std::uint8_t>(bits >> held));
        }
    }
    return bytes;
}

}  // namespace

Result<BridgeMessage> decode_bridge_message(std::string_view text) {
    // The arguments object sits one level down, so its byte arrays open one level deeper.
    auto parsed = json::parse(text, json::ParseOptions{.byte_array_depth = shell::kArgumentByteArrayDepth + 1});
    if (!parsed) return invalid(parsed.error());
    json::Json message = std::move(*parsed);
    if (!message.is_object()) return invalid("not an object");
    // Every member is checked before anything else, so an unknown key fails even when its value is
    // null.
    for (const auto& [key, value] : message.items()) {
        if (key != "cmd" && key != "args" && key != "bytes" && key != "headers") return invalid("unknown member " + key);
    }
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) return invalid("cmd is not a text");
    BridgeMessage decoded;
    decoded.command = cmd->get<std::string>();
    // The size is counted in bytes: a command must be 1 to 256 bytes long.
    if (decoded.command.empty() || decoded.command.size() > kLongestCommand) return invalid("cmd is empty or too long");

    auto args = message.find("args");
    auto bytes = message.find("bytes");
    // A null args counts as absent, so args null with bytes is accepted. A bytes member counts
    // even when it is null, and then fails as not base64.
    bool has_args = args != message.end() && !args->is_null();
    if (has_args && bytes != message.end()) return invalid("both args and bytes");
    if (has_args) {
        if (!args->is_object()) return invalid("args is not an object");
        // When neither args nor bytes is given, the body keeps its default empty object.
        decoded.body = std::move(*args);
    } else if (bytes != message.end()) {
        if (!bytes->is_string()) return invalid("bytes are not base64");
        auto raw = decode_base64(bytes->get_ref<const std::string&>());
        if (!raw) return fail(raw.error());
        decoded.body = std::move(*raw);
    }

    // A null headers member is skipped, but every value inside an object must be a text.
    if (auto headers = message.find("headers"); headers != message.end() && !headers->is_null()) {
        if (!headers->is_object()) return invalid("headers is not an object");
        for (const auto& [name, value] : headers->items()) {
            if (!value.is_string()) return invalid("header values must be texts");
            decoded.headers.emplace_back(name, value.get<std::string>());
        }
    }
    return decoded;
}

std::string encode_bridge_answer(const shell::ReplyOutcome& outcome) {
    // The reply's JSON text is inserted as it is, so it must already be valid JSON; empty becomes
    // null. For example, ok true with "[1]" gives {"ok":true,"value":[1]}.
    return fmt::format(R"({{"ok":{},"value":{}}})", outcome.ok, outcome.json.empty() ? "null" : outcome.json);
}

bool is_app_page(std::string_view uri) {
    if (!uri.starts_with(kAppOrigin)) return false;
    std::string_view rest = uri.substr(kAppOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string page_url(std::string_view spec_url) {
    // A URL with a scheme, or a data: or about: URL, is loaded as it is.
    if (spec_url.find("://") != std::string_view::npos || spec_url.starts_with("data:") ||
        spec_url.starts_with("about:"))
        return std::string(spec_url);
    while (spec_url.starts_with('/')) spec_url.remove_prefix(1);
    return fmt::format("{}/{}", kAppOrigin, spec_url);
}

bool opener_allows(std::string_view url) {
    const auto& scopes = config::access_authority().rules.global_scopes;
    auto opener = scopes.find("opener");
    // Without an opener scope nothing may be opened.
    if (opener == scopes.end()) return false;
    std::string text(url);
    auto matches = [&](const nlohmann::json& scope) {
        auto pattern = scope.find("url");
        return pattern != scope.end() && pattern->is_string() &&
               fnmatch(pattern->get_ref<const std::string&>().c_str(), text.c_str(), 0) == 0;
    };
    // Denied patterns are checked first and win over any allowed pattern; a URL matching neither
    // is refused.
    for (const auto& denied : opener->second.denied)
        if (matches(denied)) return false;
    for (const auto& allowed : opener->second.allowed)
        if (matches(allowed)) return true;
    return false;
}

}  // namespace quarn::host::gtk
