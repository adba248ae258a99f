// The WebDAV commands, bound by name.
#include "core/json.h"
#include "platform/paths.h"
#include "shell/async_commands.h"
#include "shell/startup.h"
#include "store/secrets.h"
#include "vault/vault.h"
#include "webdav/requests.h"
#include "webdav/sync.h"

namespace quarn::webdav {
namespace {

// Both commands send every progress event under this one name; listeners tell them apart by the
// payload's "type", which is "records", "done", "notes" or "notes-done".
constexpr std::string_view kProgressEvent = "webdav-sync-progress";

// Each command builds its sync context from the app handle it was called with, pairing the app's
// paths and runtime with the shared credential store.
SyncContext context_of(const host::AppHandle& app) {
    return {app.paths(), secrets::credential_store(), app.runtime()};
}

// Both settings keys come from the same optional, so "settingsApplied" is true exactly when
// "settingsToApply" holds a bundle, and false when it is null.
shell::Json sync_result_to_json(const WebdavSyncResult& result) {
    shell::Json json;
    json["pushed"] = result.pushed;
    json["pulled"] = result.pulled;
    json["deletions"] = result.deletions;
    json["conflicts"] = result.conflicts;
    json["settingsApplied"] = result.settings_to_apply.has_value();
    json["settingsToApply"] = result.settings_to_apply ? shell::Json(*result.settings_to_apply) : shell::Json(nullptr);
    json["syncedAt"] = result.synced_at;
    return json;
}

// A missing app state fails the command before any configuration is read or any request is made.
core::Task<Result<shell::Json>> sync_now_command(shell::Invocation call) {
    auto state = call.state<shell::AppState>("state");
    if (!state) co_return fail(state.error());
    const host::AppHandle app = call.app();
    // The callback holds its own copy of the handle, so it can emit events for each store without
    // reaching into the coroutine's locals.
    auto on_store = [app](const std::string& store, std::size_t done, std::size_t total) {
        shell::Json payload;
        payload["type"] = "records";
        payload["done"] = done;
        payload["total"] = total;
        payload["store"] = store;
        app.emit(kProgressEvent, payload);
    };
    Json bundle = call.json("settingsBundle");
    // The synchronisation runs against the `webdav_sync` member of the app state. The front end's
    // settings bundle goes with it, so the merge can decide whether settings go up or come down.
    auto result = co_await sync_now(context_of(app), (*state)->webdav_sync, std::move(bundle), on_store);
    if (!result) co_return fail(result.error());
    // The "done" event is sent only when the sync succeeds. A failed sync sends no closing event
    // and comes back as the command's error. The event carries the counts without the settings or
    // the time.
    shell::Json done;
    done["type"] = "done";
    done["pushed"] = result->pushed;
    done["pulled"] = result->pulled;
    done["deletions"] = result->deletions;
    done["conflicts"] = result->conflicts;
    app.emit(kProgressEvent, done);
    co_return sync_result_to_json(*result);
}

// The notes are decoded before anything else, so a malformed list fails without reading the
// configuration or touching the server.
core::Task<Result<shell::Json>> put_notes_command(shell::Invocation call) {
    auto notes = json::decode_value<std::vector<vault::VaultNote>>(call.json("notes"));
    if (!notes) co_return fail(notes.error());
    const host::AppHandle app = call.app();
    // The callback takes its arguments in the order done, total, title, which differs from the
    // store callback above.
    auto on_note = [app](std::size_t done, std::size_t total, const std::string& title) {
        shell::Json payload;
        payload["done"] = done;
        payload["title"] = title;
        payload["total"] = total;
        payload["type"] = "notes";
        app.emit(kProgressEvent, payload);
    };
    auto result = co_await push_notes(context_of(app), std::move(*notes), on_note);
    if (!result) co_return fail(result.error());
    // This event repeats the counts of the answer below but leaves out the per-note error texts,
    // which only the answer carries.
    shell::Json done;
    done["failed"] = result->failed;
    done["removed"] = result->removed;
    done["type"] = "notes-done";
    done["written"] = result->written;
    app.emit(kProgressEvent, done);
    shell::Json answer;
    answer["written"] = result->written;
    answer["failed"] = result->failed;
    answer["removed"] = result->removed;
    answer["errors"] = result->errors;
    co_return answer;
}

}  // namespace

// Commands that take no Invocation by value run synchronously. The three that talk to the server
// are bound as tasks.
void register_commands(shell::Registry& registry) {
    using shell::Invocation;
    // The dispatcher checks a `config` argument with this before the handler reads it.
    registry.provide_record_decoder("WebdavConfig", [](const Json& value) -> Result<void> {
        TRY(json::decode_value<WebdavConfig>(value));
        return {};
    });
    // The returned "hasPassword" comes from the credential store, not from the settings file.
    registry.bind("webdav_config_get", [](Invocation& call) -> Result<shell::Json> {
        WebdavConfig config = TRY(load_config(call.app().paths(), secrets::credential_store()));
        return config_to_json(config);
    });
    // The answer is the configuration as saved, with the URL and username trimmed, the remote path
    // normalised and "hasPassword" read again from the credential store.
    registry.bind("webdav_config_save", [](Invocation& call) -> Result<shell::Json> {
        WebdavConfig config = TRY(json::decode_value<WebdavConfig>(call.json("config")));
        WebdavConfig stored = TRY(save_config(call.app().paths(), secrets::credential_store(), std::move(config)));
        return config_to_json(stored);
    });
    // An empty password removes the stored one instead of storing an empty secret.
    registry.bind("webdav_set_password", [](Invocation& call) -> Result<Json> {
        TRY(set_password(secrets::credential_store(), call.text("password")));
        return nullptr;
    });
    // The test uses the configuration passed in, not the saved one, so settings can be tried
    // before saving. An absent password argument is passed on as nullopt, together with the
    // credential store.
    shell::bind_task(registry, "webdav_test_connection", [](Invocation call) -> core::Task<Result<shell::Json>> {
        auto config = json::decode_value<WebdavConfig>(call.json("config"));
        if (!config) co_return fail(config.error());
        std::optional<std::string> password = call.optional_text("password");
        auto tested = co_await test_connection(std::move(*config), std::move(password), secrets::credential_store());
        if (!tested) co_return fail(tested.error());
        co_return shell::Json(nullptr);
    });
    shell::bind_task(registry, "webdav_sync_now", sync_now_command);
    shell::bind_task(registry, "webdav_put_notes", put_notes_command);
}

}  // namespace quarn::webdav
