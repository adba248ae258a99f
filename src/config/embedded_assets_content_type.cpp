// Content types of served assets: the content's signature first, the key's extension after it.

#include <algorithm>
#include <array>
#include <cctype>

#include "config/embedded_assets.h"

namespace quarn::config {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Compares raw bytes from offset at and fails when the content is too short, so a file shorter
// than 12 bytes never passes the WEBP test at offset 8.
bool starts_with(Bytes content, std::string_view prefix, std::size_t at = 0) {
    if (content.size() < at + prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), content.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Only content bytes are upper-cased, which works because every opening in kOpenings is written in
// upper case: "<html" and "<HtMl" both match "<HTML".
bool starts_with_ignoring_case(Bytes content, std::string_view prefix, std::size_t at) {
    if (content.size() < at + prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(content[at + i]) != prefix[i]) return false;
    return true;
}

// The tags that mark a document as HTML when they open it (after white space), followed by a
// blank or ">".
bool looks_like_html(Bytes content) {
    static constexpr std::array<std::string_view, 17> kOpenings = {
        "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",    "<DIV", "<FONT", "<TABLE",
        "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P",   "<!--"};
    // Skips leading space, tab, newline, carriage return and form feed; if at reaches the end, no
    // opening can match.
    std::size_t at = 0;
    while (at < content.size() && (content[at] == ' ' || content[at] == '\t' || content[at] == '\n' ||
                                    content[at] == '\r' || content[at] == '\f'))
        ++at;
    for (auto opening : kOpenings) {
        if (!starts_with_ignoring_case(content, opening, at)) continue;
        std::size_t next = at + opening.size();
        // "<a href" matches "<A", but "<abbr>" does not, because a tab, newline or any other byte
        // after the tag does not count, and a tag that ends the content does not either.
        if (next < content.size() && (content[next] == ' ' || content[next] == '>')) return true;
    }
    return false;
}

// HTML is tested first; an empty result means no known signature and makes asset_content_type fall
// back to the extension.
std::string_view type_from_signature(Bytes content) {
    if (looks_like_html(content)) return "text/html";
    if (starts_with(content, "GIF87a") || starts_with(content, "GIF89a")) return "image/gif";
    if (starts_with(content, "\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts_with(content, "\xff\xd8\xff")) return "image/jpeg";
    if (starts_with(content, "RIFF") && starts_with(content, "WEBP", 8)) return "image/webp";
    if (starts_with(content, "wOFF") || starts_with(content, "wOF2")) return "application/font-woff";
    if (starts_with(content, std::string_view("\x00\x01\x00\x00\x00", 5)) || starts_with(content, "OTTO"))
        return "application/font-sfnt";
    if (starts_with(content, std::string_view("\x00" "asm", 4))) return "application/wasm";
    return {};
}

std::string_view type_from_extension(std::string_view key) {
    auto dot = key.rfind('.');
    // The dot must follow the last "/": "/v1.2/app" has no extension, "/a.JS" gives "js", and
    // "/file." gives an empty extension that nothing matches.
    if (dot == std::string_view::npos || key.find('/', dot) != std::string_view::npos) return "application/octet-stream";
    std::string extension;
    for (char c : key.substr(dot + 1)) extension.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypes = {{
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"html", "text/html"},
        {"json", "application/json"},
        {"svg", "image/svg+xml"},
        {"txt", "text/plain"},
        {"wasm", "application/wasm"},
    }};
    for (auto [ext, type] : kTypes)
        if (ext == extension) return type;
    return "application/octet-stream";
}

}  // namespace

std::string_view asset_content_type(std::string_view key, std::span<const std::uint8_t> content) {
    // The signature wins over the name: "/logo.svg" whose bytes start with the PNG signature is
    // served as image/png.
    if (auto type = type_from_signature(content); !type.empty()) return type;
    return type_from_extension(key);
}

}  // namespace quarn::config
