// The one-way push of the front end's notes into the remote folder's "notes", with index.json
// telling which file holds which note and with which content.
#include <set>

#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "logging/logging.h"
#include "store/store.h"
#include "vault/vault.h"
#include "webdav/requests.h"
#include "webdav/sync.h"

namespace quarn::webdav {
namespace {

// This returns null when the entry is not an object, lacks the key or holds something other than
// text at that key.
const std::string* text_member(const Json& entry, std::string_view key) {
    if (!entry.is_object()) return nullptr;
    auto value = entry.find(key);
    if (value == entry.end() || !value->is_string()) return nullptr;
    return value->get_ptr<const std::string*>();
}

struct PushSetup {
    WebdavConfig config;
    std::string password;
};

// A push needs sync enabled and a stored password. Either one missing fails the push before any
// request is made.
Result<PushSetup> push_setup(const platform::Paths& paths, platform::CredentialStore& credentials) {
    WebdavConfig config = TRY(load_config(paths, credentials));
    if (!config.enabled) return fail("WebDAV sync is disabled");
    auto password = TRY(stored_password(credentials));
    if (!password) return fail(std::string(kMissingPassword));
    return PushSetup{std::move(config), std::move(*password)};
}

}  // namespace

core::Task<Result<WebdavNotesResult>> push_notes(SyncContext context, std::vector<vault::VaultNote> notes,
                                                 NoteProgress on_note) {
    const platform::Paths& paths = context.paths;
    platform::CredentialStore& credentials = context.credentials;
    // The lambda holds references into `context`, which lives in this coroutine's frame until the
    // awaited blocking call returns.
    auto setup_push = [&paths, &credentials] { return push_setup(paths, credentials); };
    auto setup = co_await core::run_blocking(context.runtime, std::move(setup_push));
    if (!setup) co_return fail(setup.error());
    auto made = client(setup->config, std::move(setup->password));
    if (!made) co_return fail(made.error());
    const WebdavClient& dav = *made;

    co_await ensure_collection(dav);
    Segments index_file{"notes", "index.json"};
    // With no index on the server, `previous` is empty: every note is then uploaded and nothing is
    // deleted.
    auto index_body = co_await get_json(dav, std::move(index_file));
    if (!index_body) co_return fail(index_body.error());
    const NotesIndex previous =
        read_notes_index(*index_body ? std::optional<std::string>((*index_body)->text) : std::nullopt);

    // The new index is built only from this push's notes. Notes missing from it lose their
    // entries, and their files are deleted below.
    NotesIndex next;
    std::map<std::string, std::string> named;  // file name -> the note given it in this push
    WebdavNotesResult result;
    const std::size_t total = notes.size();
    for (std::size_t i = 0; i < total; ++i) {
        const vault::VaultNote& note = notes[i];
        const std::string file_name = note_file_name(note.file_id, note.title, previous, named);
        named.emplace(file_name, note.file_id);
        const std::string hash = vault::content_hash(note.markdown);
        auto before = previous.find(note.file_id);
        const Json* entry = before == previous.end() ? nullptr : &before->second;
        const std::string* old_hash = entry ? text_member(*entry, "hash") : nullptr;
        const std::string* old_name = entry ? text_member(*entry, "fileName") : nullptr;
        // A note is skipped only when both its content hash and its file name match the last push.
        // A new title therefore re-uploads the note under its new name, and the old file goes in
        // the deletion pass.
        if (old_hash && *old_hash == hash && old_name && *old_name == file_name) {
            next.insert_or_assign(note.file_id, *entry);
        } else {
            Segments file{"notes", file_name};
            auto put = co_await put_json(dav, std::move(file), note.markdown);
            if (put) {
                Json pushed = Json::object();
                pushed["fileName"] = file_name;
                pushed["hash"] = hash;
                pushed["pushedAt"] = local_store::now_timestamp();
                pushed["title"] = note.title;
                next.insert_or_assign(note.file_id, std::move(pushed));
                ++result.written;
            } else {
                ++result.failed;
                result.errors.push_back(note.title + ": " + put.error());
                // The server still holds the old file: its entry stays, so the next push retries.
                if (entry) next.insert_or_assign(note.file_id, *entry);
            }
        }
        // Progress is reported after each note, whether it was skipped, written or failed. The
        // last call reports total of total.
        if (on_note) on_note(i + 1, total, note.title);
    }

    // `kept` starts with every name still in use. Inserting each deleted name as well makes a name
    // listed twice in `previous` be deleted only once.
    std::set<std::string> kept;
    for (const auto& [file_id, entry] : next)
        if (const std::string* name = text_member(entry, "fileName")) kept.insert(*name);
    for (const auto& [file_id, entry] : previous) {
        const std::string* name = text_member(entry, "fileName");
        // An index where two notes held one file names it twice: it goes once.
        if (!name || !kept.insert(*name).second) continue;
        // A name from the server names one file in "notes" or nothing: "", "." or ".." would
        // otherwise address the notes folder or the remote folder itself.
        if (!is_remote_file_name(*name)) {
            logging::warn("webdav", "[webdav] index entry {} names no note file; nothing deleted", file_id);
            continue;
        }
        Segments stale{"notes", *name};
        auto deleted = co_await delete_item(dav, std::move(stale));
        // A failed deletion does not fail the push and is not counted in `failed`. It only adds
        // its text to `errors`.
        if (deleted)
            ++result.removed;
        else
            result.errors.push_back(*name + ": " + deleted.error());
    }

    // The index goes up last, after all writes and deletions. If this upload fails, the command
    // returns the error instead of the counts, even though files written above stay on the server.
    Segments index_upload{"notes", "index.json"};
    auto put = co_await put_json(dav, std::move(index_upload), notes_index_text(next));
    if (!put) co_return fail(put.error());
    co_return result;
}

}  // namespace quarn::webdav
