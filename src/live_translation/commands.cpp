// What the live session registers: the manager as managed state, the shell's view of it, and the
// live_translation_ commands of a session's life and of its folder afterwards.

#include "core/runtime.h"
#include "live_translation/session_lifecycle.h"
#include "shell/shell.h"
#include "windows/windows.h"

namespace quarn::live_translation {
namespace {

using shell::Invocation;
using shell::Json;

// The shell asks whether a session runs (exit, closing main, relocation of media).
class ManagerLiveSession final : public shell::LiveSessionControl {
public:
    // Registers the live-translation manager as app state, exposes it to the shell as a
    // LiveSessionControl, and binds the live_translation_ commands. Each command fetches the
    // manager from the invocation, decodes its arguments, calls a session or folder function and
    // answers with a status record, a result record, a list or null. Commands that do file work,
    // device probes or fsyncs are bound through bind_blocking, which moves the invocation onto the
    // runtime's blocking pool and hands the result to the completion. A setup step removes
    // unstarted sessions when the app starts.
    explicit ManagerLiveSession(std::shared_ptr<LiveTranslationManager> manager) : m_manager(std::move(manager)) {}
    bool is_active() const override { return m_manager && m_manager->is_active(); }
    void set_recording_island_visible(const host::AppHandle& app, bool visible) override {
        windows::set_recording_island_visible(app, visible);
    }

private:
    std::shared_ptr<LiveTranslationManager> m_manager;
};

Result<std::shared_ptr<LiveTranslationManager>> manager_of(const Invocation& call) {
    return call.state<LiveTranslationManager>("state");
}

// Registers a decoder that only checks a value decodes as Request; the decoded value is discarded.
template <typename Request>
void provide_request_decoder(shell::Registry& registry, std::string_view name) {
    registry.provide_record_decoder(name, [](const json::Json& value) -> Result<void> {
        TRY(json::decode_value<Request>(value));
        return {};
    });
}

Json status_answer(const LiveStatus& status) { return Json(status_record(status)); }

// Answered from the runtime's blocking pool: file work, device probes, fsyncs.
void bind_blocking(shell::Registry& registry, std::string_view name, std::function<Result<Json>(Invocation&)> body) {
    // Deferred binding: the handler returns at once and the answer arrives later through done.
    registry.bind_deferred(name, [body = std::move(body)](Invocation call, shell::Completion done) {
        auto& runtime = call.app().runtime();
        // The invocation and completion move into the pool task, and body is copied in, so the
        // task does not depend on the registration's lifetime.
        runtime.spawn_blocking([body, call = std::move(call), done = std::move(done)]() mutable { done(body(call)); });
    });
}

void bind_session_commands(shell::Registry& registry) {
    provide_request_decoder<StartRequest>(registry, "StartRequest");
    provide_request_decoder<ResumeRequest>(registry, "ResumeRequest");
    provide_request_decoder<SetModeRequest>(registry, "SetModeRequest");
    // Starting a session runs on the blocking pool, while stop, pause, resume and set_mode run
    // inline through bind.
    bind_blocking(registry, "live_translation_start", [](Invocation& call) -> Result<Json> {
        auto manager = TRY(manager_of(call));
        auto request = TRY(json::decode_value<StartRequest>(call.json("request")));
        return status_answer(TRY(start_session(call.app(), *manager, std::move(request))));
    });
    registry.bind("live_translation_stop", [](Invocation& call) -> Result<Json> {
        auto manager = TRY(manager_of(call));
        TRY(stop_session(call.app(), *manager));
        // A null JSON answer tells the caller the stop went through.
        return nullptr;
    });
    registry.bind("live_translation_pause", [](Invocation& call) -> Result<Json> {
        auto manager = TRY(manager_of(call));
        return status_answer(TRY(pause_session(call.app(), *manager)));
    });
    registry.bind("live_translation_resume", [](Invocation& call) -> Result<Json> {
        auto manager = TRY(manager_of(call));
        auto request = TRY(json::decode_value<ResumeRequest>(call.json("request")));
        return status_answer(TRY(resume_session(call.app(), *manager, std::move(request))));
    });
    registry.bind("live_translation_set_mode", [](Invocation& call) -> Result<Json> {
        auto manager = TRY(manager_of(call));
        auto request = TRY(json::decode_value<SetModeRequest>(call.json("request")));
        return status_answer(TRY(set_session_mode(call.app(), *manager, std::move(request))));
    });
}

void bind_folder_commands(shell::Registry& registry) {
    registry.bind("live_translation_recoveries", [](Invocation& call) -> Result<Json> {
        auto manager = TRY(manager_of(call));
        auto entries = TRY(list_recoverable_sessions(call.app().paths(), *manager));
        // OrderedJson keeps each entry's keys in the order sessionId, title, startedAt.
        OrderedJson list = OrderedJson::array();
        for (const auto& entry : entries)
            list.push_back({{"sessionId", entry.session_id}, {"title", entry.title}, {"startedAt", entry.started_at}});
        return Json(list);
    });
    bind_blocking(registry, "live_translation_recover", [](Invocation& call) -> Result<Json> {
        auto manager = TRY(manager_of(call));
        // A recovery answers with the same result record that finalising a session produces.
        return Json(result_record(TRY(recover_session(call.app().paths(), *manager, call.text("sessionId")))));
    });
    registry.bind("live_translation_discard_recovery", [](Invocation& call) -> Result<Json> {
        auto manager = TRY(manager_of(call));
        TRY(discard_recovery(call.app().paths(), *manager, call.text("sessionId")));
        return nullptr;
    });
    registry.bind("live_translation_discard", [](Invocation& call) -> Result<Json> {
        auto manager = TRY(manager_of(call));
        TRY(discard_session(call.app().paths(), *manager, call.text("sessionId")));
        return nullptr;
    });
    registry.bind("live_translation_finalize_local", [](Invocation& call) -> Result<Json> {
        // The manager is looked up from the app, and a missing one fails with the standard
        // not-available text.
        auto manager = call.app().state<LiveTranslationManager>();
        if (!manager) return fail(Invocation::not_available_text(LiveTranslationManager::kStateName));
        TRY(finalize_local(call.app().paths(), *manager, call.text("sessionId"), call.boolean("synced")));
        return nullptr;
    });
    registry.bind("live_translation_set_cloud_file_id", [](Invocation& call) -> Result<Json> {
        // Storing a cloud file id needs only the paths, not the manager.
        TRY(set_cloud_file_id(call.app().paths(), call.text("sessionId"), call.text("cloudFileId")));
        return nullptr;
    });
    bind_blocking(registry, "live_translation_reprocess", [](Invocation& call) -> Result<Json> {
        auto manager = TRY(manager_of(call));
        TRY(reprocess_session(call.app().paths(), *manager, call.text("sessionId")));
        return nullptr;
    });
}

// The commands of the live view that are not part of a session's life: its status and the
// microphone permission.
void bind_view_commands(shell::Registry& registry) {
    registry.bind("live_translation_state", [](Invocation& call) -> Result<Json> {
        auto manager = TRY(manager_of(call));
        return status_answer(manager->status());
    });
    registry.bind("live_translation_permissions", [](Invocation&) -> Result<Json> {
        // The permission status needs no invocation arguments.
        return Json(permission_status());
    });
    registry.bind("live_translation_request_permission", [](Invocation& call) -> Result<Json> {
        auto status = TRY(request_permission(call.text("kind")));
        return Json(std::move(status));
    });
    registry.bind("live_translation_open_privacy_pane", [](Invocation& call) -> Result<Json> {
        open_privacy_pane(call.text("kind"));
        return nullptr;
    });
}

Result<void> remove_unstarted_at_start(const host::AppHandle& app) {
    auto manager = app.state<LiveTranslationManager>();
    // The setup step fails if the manager is not registered as state.
    if (!manager) return fail(Invocation::not_available_text(LiveTranslationManager::kStateName));
    TRY(remove_unstarted_sessions(app.paths(), *manager));
    return {};
}

}  // namespace

void register_commands(shell::Registry& registry) {
    registry.provide_state<LiveTranslationManager>(
        [](const host::AppHandle&) { return std::make_shared<LiveTranslationManager>(); });
    registry.provide_live_session([](const host::AppHandle& app) -> std::shared_ptr<shell::LiveSessionControl> {
        // app.state may give a null manager; is_active then reports false.
        return std::make_shared<ManagerLiveSession>(app.state<LiveTranslationManager>());
    });
    bind_session_commands(registry);
    bind_folder_commands(registry);
    bind_view_commands(registry);
    // Runs remove_unstarted_at_start as the setup step for removing unstarted sessions.
    registry.provide_setup_step(shell::SetupStep::remove_unstarted_sessions, remove_unstarted_at_start);
}

}  // namespace quarn::live_translation
