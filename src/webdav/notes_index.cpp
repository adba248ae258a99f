// The notes folder's index.json and the remote file names of notes.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "vault/vault.h"
#include "webdav/webdav.h"

namespace quarn::webdav {
namespace {

std::string_view text_member(const Json& entry, std::string_view key) {
    if (!entry.is_object()) return {};
    auto value = entry.find(key);
    if (value == entry.end() || !value->is_string()) return {};
    return *value->get_ptr<const std::string*>();
}

// The ASCII letters and digits of an id, in order.
std::string id_letters(std::string_view file_id) {
    std::string letters;
    for (char c : file_id)
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letters += c;
    return letters;
}

}  // namespace

NotesIndex read_notes_index(const std::optional<std::string>& body) {
    if (!body) return {};
    auto parsed = json::parse(*body);
    if (!parsed || !parsed->is_object()) return {};
    NotesIndex index;
    for (auto& [key, entry] : parsed->items()) index.insert_or_assign(key, entry);
    return index;
}

std::string notes_index_text(const NotesIndex& index) {
    Json object = Json::object();
    for (const auto& [file_id, entry] : index) object[file_id] = entry;
    return canonical_json(object);
}

bool is_remote_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    return true;
}

std::string note_file_name(std::string_view file_id, std::string_view title, const NotesIndex& previous,
                           const std::map<std::string, std::string>& named_in_this_push) {
    const std::string stem = vault::note_file_name(title);
    auto taken = [&](const std::string& name) {
        for (const auto& [other_id, entry] : previous)
            if (other_id != file_id && text_member(entry, "fileName") == name) return true;
        // Two notes of this push whose titles give one stem would otherwise share a file.
        auto owner = named_in_this_push.find(name);
        return owner != named_in_this_push.end() && owner->second != file_id;
    };
    const std::string letters = id_letters(file_id);
    // Ids of one day's voice memos share their first letters: the whole id, then a counter, tell
    // them apart.
    for (const std::string& name : {stem + ".md", stem + "-" + letters.substr(0, 6) + ".md", stem + "-" + letters + ".md"})
        if (!taken(name)) return name;
    for (std::size_t n = 2;; ++n)
        if (std::string name = fmt::format("{}-{}-{}.md", stem, letters, n); !taken(name)) return name;
}

}  // namespace quarn::webdav
