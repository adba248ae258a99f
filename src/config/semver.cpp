// major.minor.patch[-pre-release][+build], as semantic versioning writes it.

#include <charconv>

#include <fmt/format.h>

#include "config/config.h"

namespace quarn::config {
namespace {

// Only ASCII letters, digits and hyphen, so a byte of a multi-byte character fails.
bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-].
bool valid_identifiers(std::string_view text) {
    if (text.empty()) return false;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Empty identifiers are rejected, which catches "1..2", a trailing "a." and a leading
        // ".a".
        if (part.empty()) return false;
        for (char c : part)
            if (!is_identifier_char(c)) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// A numeric field: digits only, no leading zero unless it is "0".
bool parse_number(std::string_view text, std::uint64_t& out) {
    // "0" passes and "01" fails; from_chars refuses a sign or a value beyond 64 bits, and the end
    // check refuses trailing text such as "1x".
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc{} && end == text.data() + text.size();
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
    auto invalid = [&] { return fail(fmt::format("invalid semantic version \"{}\"", text)); };
    SemVer version;
    std::string_view core = text;
    // Build metadata is split off at the first '+' before the pre-release is searched, so
    // "1.0.0-rc+b-1" keeps "b-1" as metadata; a later '-' stays inside the pre-release, so
    // "1.0.0-x-y" gives "x-y".
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        version.build_metadata = core.substr(plus + 1);
        if (!valid_identifiers(version.build_metadata)) return invalid();
        core = core.substr(0, plus);
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        version.pre_release = core.substr(dash + 1);
        if (!valid_identifiers(version.pre_release)) return invalid();
        core = core.substr(0, dash);
    }
    auto first = core.find('.');
    auto second = first == std::string_view::npos ? first : core.find('.', first + 1);
    if (second == std::string_view::npos) return invalid();
    if (!parse_number(core.substr(0, first), version.major) ||
        !parse_number(core.substr(first + 1, second - first - 1), version.minor) ||
        !parse_number(core.substr(second + 1), version.patch))
        return invalid();
    return version;
}

namespace {

bool numeric(std::string_view id) {
    return !id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos;
}

// Numeric identifiers compare by length and then digit by digit, so "10" beats "9" without
// converting and any length works.
int compare_identifier(std::string_view a, std::string_view b) {
    bool an = numeric(a), bn = numeric(b);
    if (an && bn) {
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
    }
    if (an != bn) return an ? -1 : 1;  // numeric identifiers come first
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

}  // namespace

// Build metadata is ignored, so versions differing only after '+' compare equal.
int compare_semver(const SemVer& a, const SemVer& b) {
    for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}})
        if (x != y) return x < y ? -1 : 1;
    // A pre-release is older than the release itself.
    if (a.pre_release.empty() || b.pre_release.empty())
        return a.pre_release.empty() == b.pre_release.empty() ? 0 : a.pre_release.empty() ? 1 : -1;
    std::string_view left = a.pre_release, right = b.pre_release;
    while (true) {
        auto l_end = left.find('.'), r_end = right.find('.');
        if (int order = compare_identifier(left.substr(0, l_end), right.substr(0, r_end)); order != 0) return order;
        // When one list runs out with every identifier so far equal, it is older: "alpha" ends
        // first against "alpha.1" and gives -1.
        if (l_end == std::string_view::npos || r_end == std::string_view::npos)
            return l_end == r_end ? 0 : l_end == std::string_view::npos ? -1 : 1;
        left.remove_prefix(l_end + 1);
        right.remove_prefix(r_end + 1);
    }
}

}  // namespace quarn::config
