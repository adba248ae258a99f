// Hotword packages: loading a package's terms, the engine's hint text and the replacements.

#include <nlohmann/json.hpp>

#include "local_transcription/hotwords.h"
#include "store/store.h"

namespace quarn::local_transcription {
namespace {

bool switched_off(const Json& term) {
    if (!term.is_object()) return false;
    auto enabled = term.find("enabled");
    return enabled != term.end() && enabled->is_boolean() && !enabled->get<bool>();
}

const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// The length of the Unicode white-space character at the start of text, 0 when there is none.
std::size_t whitespace_length(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (text.empty()) return 0;
    unsigned char first = byte(0);
    if (first == ' ' || (first >= 0x09 && first <= 0x0d)) return 1;
    if (first == 0xc2 && text.size() >= 2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;
    if (text.size() < 3) return 0;
    unsigned char second = byte(1), third = byte(2);
    if (first == 0xe1 && second == 0x9a && third == 0x80) return 3;  // U+1680
    if (first == 0xe2 && second == 0x80 && (third <= 0x8a || third == 0xa8 || third == 0xa9 || third == 0xaf))
        return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    if (first == 0xe2 && second == 0x81 && third == 0x9f) return 3;  // U+205F
    if (first == 0xe3 && second == 0x80 && third == 0x80) return 3;  // U+3000
    return 0;
}

}  // namespace

std::string collapse_text_value(const Json* value) {
    if (!value || !value->is_string()) return {};
    std::string_view text = value->get_ref<const std::string&>();
    std::string out;
    bool pending_blank = false;
    for (std::size_t i = 0; i < text.size();) {
        if (std::size_t blank = whitespace_length(text.substr(i))) {
            pending_blank = !out.empty();
            i += blank;
            continue;
        }
        if (pending_blank) out += ' ';
        pending_blank = false;
        out += text[i++];
    }
    return out;
}

Result<std::vector<Json>> load_hotword_terms(const platform::Paths& paths, const std::optional<std::string>& package_id) {
    if (!package_id) return std::vector<Json>{};
    auto package = TRY(local_store::find_record(paths, kHotwordsCollection, *package_id));
    if (!package) return std::vector<Json>{};
    const Json* enabled = member(*package, "enabled");
    const Json* terms = member(*package, "terms");
    if (!enabled || *enabled != true || !terms || !terms->is_array()) return std::vector<Json>{};
    return terms->get<std::vector<Json>>();
}

std::string build_hotword_text(const std::vector<Json>& terms) {
    std::string text;
    bool first = true;
    for (const Json& term : terms) {
        if (switched_off(term)) continue;
        const Json* word = member(term, "term");
        if (!word || !word->is_string()) continue;
        if (!first) text += ' ';
        text += word->get_ref<const std::string&>();
        first = false;
    }
    return text;
}

std::string apply_hotword_replacements(std::string text, const std::vector<Json>& terms) {
    for (const Json& term : terms) {
        if (switched_off(term)) continue;
        std::string from = collapse_text_value(member(term, "term"));
        std::string to = collapse_text_value(member(term, "replacement"));
        if (from.empty() || to.empty()) continue;
        std::string replaced;
        std::size_t start = 0;
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
            replaced.append(text, start, at - start).append(to);
            start = at + from.size();
        }
        replaced.append(text, start);
        text = std::move(replaced);
    }
    return text;
}

}  // namespace quarn::local_transcription
