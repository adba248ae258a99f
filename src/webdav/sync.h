#pragma once
// The two WebDAV operations that move data: the record and settings synchronisation through the
// server's manifest, and the one-way push of the front end's notes with their index. Coroutines on
// the runtime; keyring and record-store work goes to its blocking pool. Pulls in Asio.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/async.h"
#include "webdav/webdav.h"

namespace quarn::core {
class Runtime;
}
namespace quarn::vault {
struct VaultNote;
}

namespace quarn::webdav {

// What an operation needs from the application.
struct SyncContext {
    const platform::Paths& paths;
    platform::CredentialStore& credentials;
    core::Runtime& runtime;
};

struct WebdavSyncResult {
    std::uint64_t pushed = 0;
    std::uint64_t pulled = 0;
    std::uint64_t deletions = 0;
    std::uint64_t conflicts = 0;
    std::optional<Json> settings_to_apply;  // the server's bundle, when it wins
    std::string synced_at;

    bool operator==(const WebdavSyncResult&) const = default;
};

// Called after each store has been merged and written: its name, its place from 1, the count.
using StoreProgress = std::function<void(const std::string& store, std::size_t done, std::size_t total)>;

// Synchronises the to-dos and the settings bundle of an enabled configuration.
core::Task<Result<WebdavSyncResult>> sync_records(SyncContext context, WebdavConfig config, Json settings_bundle,
                                                  StoreProgress on_store);
// The command's body: one synchronisation at a time (`running` is the application's flag; a second
// call fails at once), the stored configuration, and `lastSyncAt` stored after a success.
core::Task<Result<WebdavSyncResult>> sync_now(SyncContext context, std::atomic<bool>& running, Json settings_bundle,
                                              StoreProgress on_store);

struct WebdavNotesResult {
    std::uint64_t written = 0;
    std::uint64_t failed = 0;
    std::uint64_t removed = 0;
    std::vector<std::string> errors;

    bool operator==(const WebdavNotesResult&) const = default;
};

// Called after each note, skipped, uploaded or failed: notes handled so far, their count, its title.
using NoteProgress = std::function<void(std::size_t done, std::size_t total, const std::string& title)>;

// Loads the configuration, then pushes the notes: unchanged ones are skipped, stale files removed.
core::Task<Result<WebdavNotesResult>> push_notes(SyncContext context, std::vector<vault::VaultNote> notes,
                                                 NoteProgress on_note);

}  // namespace quarn::webdav
