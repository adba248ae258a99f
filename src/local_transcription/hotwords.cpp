// Hotword packages: loading a package's terms, the engine's hint text and the replacements.

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "local_transcription/hotwords.h"
#include "store/store.h"

namespace quarn::local_transcription {
namespace {

// Only an explicit false switches a term off; a missing or non-boolean "enabled" leaves it on. A
// term that is not an object is not switched off here, but the callers skip it because it has no
// usable "term".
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

}  // namespace

// No id, no record, a package whose "enabled" is not exactly true, or "terms" that is not an array
// all give an empty list. Only a failed store lookup is returned as an error.
Result<std::vector<Json>> load_hotword_terms(const platform::Paths& paths, const std::optional<std::string>& package_id) {
    if (!package_id) return std::vector<Json>{};
    auto package = TRY(local_store::find_record(paths, kHotwordsCollection, *package_id));
    if (!package) return std::vector<Json>{};
    const Json* enabled = member(*package, "enabled");
    const Json* terms = member(*package, "terms");
    if (!enabled || *enabled != true || !terms || !terms->is_array()) return std::vector<Json>{};
    return terms->get<std::vector<Json>>();
}

// Terms go in as stored, not collapsed. For example, "foo", a switched-off "bar" and "baz" give
// "foo baz". The first flag keeps a leading blank out even when the first terms are skipped.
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

// The replacements chain, so a later term can rewrite what an earlier one produced. A term whose
// collapsed "term" or "replacement" is empty is skipped, so an empty pattern never reaches
// replace_all.
std::string apply_hotword_replacements(std::string text, const std::vector<Json>& terms) {
    for (const Json& term : terms) {
        if (switched_off(term)) continue;
        std::string from = collapse_text_value(member(term, "term"));
        std::string to = collapse_text_value(member(term, "replacement"));
        if (from.empty() || to.empty()) continue;
        text = core::replace_all(text, from, to);
    }
    return text;
}

}  // namespace quarn::local_transcription
