// The notes folder's index.json and the remote file names of notes.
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

std::string id_suffix(std::string_view file_id) {
    std::string suffix;
    for (char c : file_id) {
        if (suffix.size() == 6) break;
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) suffix += c;
    }
    return suffix;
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
    const std::string candidate = stem + ".md";
    bool taken = false;
    for (const auto& [other_id, entry] : previous)
        if (other_id != file_id && text_member(entry, "fileName") == candidate) taken = true;
    // Two new notes whose titles give one stem would otherwise share a file within one push.
    if (auto owner = named_in_this_push.find(candidate); owner != named_in_this_push.end() && owner->second != file_id)
        taken = true;
    if (!taken) return candidate;
    return stem + "-" + id_suffix(file_id) + ".md";
}

}  // namespace quarn::webdav
