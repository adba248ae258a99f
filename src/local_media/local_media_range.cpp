#include <algorithm>
#include <charconv>

#include "local_media/local_media_parts.h"

namespace quarn::local_media {
namespace {

constexpr std::string_view kUnit = "bytes=";

bool is_header_text(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) { return (c >= ' ' && c <= '~') || c == '\t'; });
}

// An unsigned decimal with an optional leading "+"; none for anything else or on overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// No request is answered 416: unreadable parts fall back to the file's ends, and a second range
// makes the end unreadable, so the span runs to the end of the file.
Span span_for_range(std::optional<std::string_view> range, std::uint64_t size) {
    const std::uint64_t end = size - 1;
    const Span whole{0, end, false};
    if (!range || !is_header_text(*range) || range->size() < kUnit.size() || !range->starts_with(kUnit)) return whole;
    std::string_view spec = range->substr(kUnit.size());
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return whole;
    const std::uint64_t first = std::min(parse_u64(spec.substr(0, dash)).value_or(0), end);
    const std::uint64_t last = std::max(std::min(parse_u64(spec.substr(dash + 1)).value_or(end), end), first);
    return {first, last, true};
}

}  // namespace quarn::local_media
