// How a note's text is made: the front matter that opens a host note, the quoting of its values,
// and the file-name stem made from a title.
#include <fmt/format.h>

#include "core/digest.h"
#include "core/text.h"
#include "vault/note_text.h"
#include "vault/vault.h"

namespace quarn::vault {
namespace {

constexpr std::size_t kStemChars = 80;

// Characters that no file name may hold on the systems a vault is shared with.
bool is_dropped_from_names(char32_t c) {
    switch (c) {
        case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
            return true;
        default:
            return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    }
}

std::string_view trim_trailing_full_stops(std::string_view text) {
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    return text;
}

}  // namespace

std::string quote_value(std::string_view text) {
    try {
        return Json(text).dump();
    } catch (const Json::exception&) {  // text that is not UTF-8
        return "\"\"";
    }
}

std::string front_matter(const FrontMatter& matter, std::string_view body) {
    std::string content = "---\n";
    content += fmt::format("id: {}\n", quote_value(matter.id));
    content += fmt::format("type: {}\n", matter.type);
    if (!matter.created.empty()) content += fmt::format("created: {}\n", quote_value(matter.created));
    if (!matter.updated.empty()) content += fmt::format("updated: {}\n", quote_value(matter.updated));
    for (const auto& line : matter.extra_lines) content += line + "\n";
    content += "source: quarn\ntags:\n";
    for (const auto& tag : matter.tags) content += fmt::format("  - {}\n", quote_value(tag));
    content += "---\n\n";
    content += body;
    return content;
}

std::string note_file_name(std::string_view title) {
    // Dropped characters vanish; white space runs become one blank.
    std::string joined;
    bool pending_blank = false;
    for_each_char(title, [&](char32_t c, std::string_view bytes) {
        if (is_dropped_from_names(c)) return;
        if (core::is_unicode_whitespace(c)) {
            pending_blank = !joined.empty();
            return;
        }
        if (pending_blank) joined += ' ';
        pending_blank = false;
        joined += bytes;
    });
    std::string_view stem = trim_unicode(first_chars(joined, kStemChars));
    stem = trim_unicode(trim_trailing_full_stops(stem));
    return stem.empty() ? "untitled" : std::string(stem);
}

std::string content_hash(std::string_view content) { return core::sha256_hex(content); }

}  // namespace quarn::vault
