/*
 * Rewrites URLs and header lists for display so that credential values become kRedacted and all
 * other text keeps its form. is_secret_name is the one test of a name. redact_header_value and
 * redact_headers apply it to header names, and redact_url applies it through redact_parameters to
 * each parameter name in the query and the fragment. redact_url also splits off the authority to
 * blank a password while keeping the user name. Separators and order are copied through, so the
 * output lines up with the input apart from the replaced values.
 */
#include "net/redaction.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace quarn::net {
namespace {

// Each byte goes through unsigned char so that bytes above 127 reach std::tolower as non-negative
// values.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Redacts the values of secret parameters in "a=1&b=2" (the query or the fragment).
std::string redact_parameters(std::string_view parameters) {
    std::string out;
    std::size_t start = 0;
    // The loop runs while start <= size so that a trailing empty piece is still visited. For
    // "a=1&" the last pass sees an empty pair that appends nothing. An empty input gives one empty
    // pair and an empty result, and start = size + 1 ends the loop.
    while (start <= parameters.size()) {
        std::size_t end = parameters.find_first_of("&;", start);
        if (end == std::string_view::npos) end = parameters.size();
        std::string_view pair = parameters.substr(start, end - start);
        std::size_t equals = pair.find('=');
        // A piece with no "=" is copied whole even when its name is secret. Otherwise only the
        // text after the first "=" is replaced, so "token=abc;x=1" becomes "token=REDACTED;x=1".
        if (equals != std::string_view::npos && is_secret_name(pair.substr(0, equals)))
            out += std::string(pair.substr(0, equals + 1)) + std::string(kRedacted);
        else
            out += pair;
        // The separator that ended this piece, "&" or ";", is copied back as it was.
        if (end < parameters.size()) out += parameters[end];
        start = end + 1;
    }
    return out;
}

}  // namespace

// Case is ignored. The four exact names and "sig", "code" and "ticket" match only whole, so
// "zipcode" is not secret on account of "code". Any name containing one of kParts anywhere is
// secret: "X-Api-Key" lowers to "x-api-key", which contains "key", and "monkey" counts as well.
bool is_secret_name(std::string_view name) {
    static constexpr std::array<std::string_view, 4> kExact = {"authorization", "proxy-authorization", "cookie",
                                                                "set-cookie"};
    // Words that mark a credential wherever they stand in a name (x-api-key, access_token,
    // X-Amz-Signature, client_secret, sig, passwd...).
    static constexpr std::array<std::string_view, 11> kParts = {
        "token", "key", "secret", "signature", "password", "passwd", "auth", "credential", "session", "cookie", "pwd"};
    const std::string name_lower = lower(name);
    if (std::find(kExact.begin(), kExact.end(), name_lower) != kExact.end()) return true;
    if (name_lower == "sig" || name_lower == "code" || name_lower == "ticket") return true;
    return std::any_of(kParts.begin(), kParts.end(),
                       [&](std::string_view part) { return name_lower.find(part) != std::string::npos; });
}

std::string redact_header_value(std::string_view name, std::string_view value) {
    return is_secret_name(name) ? std::string(kRedacted) : std::string(value);
}

// Pairs are written in their given order, and duplicate names each appear. An empty list gives an
// empty string.
std::string redact_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string out;
    for (const auto& [name, value] : headers) {
        if (!out.empty()) out += ", ";
        out += name + ": " + redact_header_value(name, value);
    }
    return out;
}

std::string redact_url(std::string_view url) {
    std::string out;
    // The authority: a password before "@" goes; the user name stays.
    std::size_t scheme_end = url.find("://");
    // rest is where the path begins. Without "://", the whole text is read as path, query and
    // fragment, and no authority is handled.
    std::size_t rest = 0;
    if (scheme_end != std::string_view::npos) {
        std::size_t authority_start = scheme_end + 3;
        // The authority runs from just after "://" to the first "/", "?" or "#", or to the end of
        // the URL.
        std::size_t authority_end = url.find_first_of("/?#", authority_start);
        if (authority_end == std::string_view::npos) authority_end = url.size();
        std::string_view authority = url.substr(authority_start, authority_end - authority_start);
        out += url.substr(0, authority_start);
        std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            std::string_view user_info = authority.substr(0, at);
            std::size_t colon = user_info.find(':');
            out += colon == std::string_view::npos ? std::string(user_info)
                                                   : std::string(user_info.substr(0, colon + 1)) + std::string(kRedacted);
            out += authority.substr(at);
        } else {
            out += authority;
        }
        rest = authority_end;
    }
    // Both searches start at rest, so a "?" that appears only after "#" belongs to the fragment.
    // For "/p#a?b", query lies past fragment and only the fragment branch runs.
    std::size_t query = url.find('?', rest);
    std::size_t fragment = url.find('#', rest);
    std::size_t path_end = std::min(query, fragment);
    // When there is neither a query nor a fragment, min gives npos and the whole remainder is
    // path.
    out += url.substr(rest, path_end == std::string_view::npos ? std::string_view::npos : path_end - rest);
    if (query != std::string_view::npos && query < fragment) {
        std::size_t query_end = fragment == std::string_view::npos ? url.size() : fragment;
        out += "?" + redact_parameters(url.substr(query + 1, query_end - query - 1));
    }
    if (fragment != std::string_view::npos) out += "#" + redact_parameters(url.substr(fragment + 1));
    return out;
}

}  // namespace quarn::net
