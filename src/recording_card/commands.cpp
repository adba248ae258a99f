// The recording card's commands, its managed state, and what stops it at exit.

#include "core/json.h"
#include "recording_card/connection.h"
#include "recording_card/discovery.h"
#include "recording_card/recording_card.h"
#include "recording_card/requests.h"
#include "recording_card/simulated_environment.h"
#include "recording_card/supervisor.h"
#include "recording_card/transfer.h"
#include "shell/async_commands.h"
#include "store/secrets.h"

namespace quarn::recording_card {
namespace {

using shell::Invocation;
using Manager = std::shared_ptr<RecordingCardManager>;

constexpr std::string_view kManagerKey = "manager";

// Kept by the running services: at exit the card's tasks end and the link drops before the
// runtime stops, so none of them keeps the application alive through its handle.
class ShutdownAtExit {
public:
    // Holds the manager only weakly, so the running services' reference never keeps the manager
    // alive by itself.
    explicit ShutdownAtExit(std::weak_ptr<RecordingCardManager> manager) : m_manager(std::move(manager)) {}
    // When the running services drop this object, it shuts the manager down if the manager still
    // exists; if the manager is already gone, nothing happens.
    ~ShutdownAtExit() {
        if (auto manager = m_manager.lock()) manager->shutdown();
    }

private:
    std::weak_ptr<RecordingCardManager> m_manager;
};

// Wraps a task that yields no value so that it answers JSON null on success and passes any error
// through unchanged; the query, record, delete, download and cancel commands answer this way.
core::Task<Result<shell::Json>> null_answer(core::Task<Result<void>> work) {
    auto done = co_await std::move(work);
    if (!done) co_return fail(done.error());
    co_return shell::Json(nullptr);
}

// Binds a coroutine that receives the application and the managed manager.
template <typename Body>
void bind_card_task(shell::Registry& registry, std::string_view command, Body body) {
    // Each call first looks up the managed RecordingCardManager under kManagerKey; a failed lookup
    // ends the command with that error before the body runs. The body is copied into the bound
    // lambda.
    shell::bind_task(registry, command, [body](Invocation call) -> core::Task<Result<shell::Json>> {
        auto manager = call.state<RecordingCardManager>(kManagerKey);
        if (!manager) co_return fail(manager.error());
        // The body receives the invocation, the application handle and the shared manager, and its
        // task's result becomes the command's answer.
        co_return co_await body(call, call.app(), std::move(*manager));
    });
}

}  // namespace

// Registers the manager factory, the supervisor setup step, the DiscoveredDevice decoder and every
// card command. The environment is captured by value, so each manager the factory builds gets the
// same card environment.
void register_commands_with(shell::Registry& registry, CardEnvironment environment) {
    // Builds a manager on the given environment. When the application holds RunningServices state,
    // it also hands those services a ShutdownAtExit that watches this manager. Without that state,
    // no shutdown hook is kept.
    registry.provide_state<RecordingCardManager>([environment](const host::AppHandle& app) {
        auto manager = std::make_shared<RecordingCardManager>(environment);
        if (auto services = app.state<shell::RunningServices>())
            services->keep(std::make_shared<ShutdownAtExit>(manager));
        return manager;
    });
    // Starts the connection supervisor and always reports success.
    registry.provide_setup_step(shell::SetupStep::card_supervisor, [](const host::AppHandle& app) -> Result<void> {
        spawn_connection_supervisor(app);
        return {};
    });
    // Only checks that the value decodes as a DiscoveredDevice; the decoded device is discarded,
    // and a decoding error is returned.
    registry.provide_record_decoder("DiscoveredDevice", [](const json::Json& value) -> Result<void> {
        TRY(json::decode_value<DiscoveredDevice>(value));
        return {};
    });

    bind_card_task(registry, "recording_card_state",
                   [](const Invocation&, host::AppHandle app, Manager manager) -> core::Task<Result<shell::Json>> {
                       // The snapshot is taken only after ensure_settings_loaded has been awaited.
                       co_await ensure_settings_loaded(app, manager);
                       co_return state_snapshot(*manager);
                   });
    bind_card_task(registry, "recording_card_set_live_feed",
                   [](const Invocation& call, host::AppHandle app, Manager manager) -> core::Task<Result<shell::Json>> {
                       // Runs on the blocking pool. It captures the app handle, the manager
                       // pointer and the flag by copy, so it does not refer to the invocation. It
                       // returns true only to give run_blocking a value, which is never read.
                       auto store = [app, manager, enabled = call.boolean("enabled")] {
                           set_live_feed(app, *manager, enabled);
                           return true;
                       };
                       co_await core::run_blocking(app.runtime(), std::move(store));
                       co_return shell::Json(nullptr);
                   });
    bind_card_task(registry, "recording_card_set_manufacturer_code",
                   [](const Invocation& call, host::AppHandle app, Manager manager) -> core::Task<Result<shell::Json>> {
                       // The code is read from the call before the work moves to the blocking
                       // pool. The Result of set_manufacturer_code comes back through
                       // run_blocking, and a failure ends the command.
                       auto store = [app, manager, code = call.text("code")] {
                           return set_manufacturer_code(app, *manager, code);
                       };
                       auto set = co_await core::run_blocking(app.runtime(), std::move(store));
                       if (!set) co_return fail(set.error());
                       co_return shell::Json(nullptr);
                   });
    bind_card_task(registry, "recording_card_scan_start",
                   [](const Invocation&, host::AppHandle app, Manager manager) -> core::Task<Result<shell::Json>> {
                       auto started = co_await scan_start(app, manager);
                       if (!started) co_return fail(started.error());
                       co_return shell::Json(nullptr);
                   });
    bind_card_task(registry, "recording_card_scan_stop",
                   [](const Invocation&, host::AppHandle app, Manager manager) -> core::Task<Result<shell::Json>> {
                       // No result of scan_stop is read, so this command always answers null.
                       co_await scan_stop(app, manager);
                       co_return shell::Json(nullptr);
                   });
    bind_card_task(registry, "recording_card_connect",
                   [](const Invocation& call, host::AppHandle app, Manager manager) -> core::Task<Result<shell::Json>> {
                       // The device argument is decoded before connecting, and a decoding failure
                       // ends the command without calling connect_card. The connect result is
                       // returned as the answer.
                       auto device = json::decode_value<DiscoveredDevice>(call.json("device"));
                       if (!device) co_return fail(device.error());
                       co_return co_await connect_card(app, manager, std::move(*device));
                   });
    bind_card_task(registry, "recording_card_disconnect",
                   [](const Invocation&, host::AppHandle app, Manager manager) -> core::Task<Result<shell::Json>> {
                       disconnect_card(app, *manager);
                       co_return shell::Json(nullptr);
                   });
    bind_card_task(registry, "recording_card_query",
                   [](const Invocation& call, host::AppHandle app, Manager manager) -> core::Task<Result<shell::Json>> {
                       // This lambda returns null_answer's task directly instead of awaiting it.
                       // The same holds for the record, delete, download and cancel commands.
                       return null_answer(query_card(app, manager, call.text("kind")));
                   });
    bind_card_task(registry, "recording_card_record",
                   [](const Invocation& call, host::AppHandle app, Manager manager) -> core::Task<Result<shell::Json>> {
                       return null_answer(record_on_card(app, manager, call.text("action"), call.optional_text("mode")));
                   });
    bind_card_task(registry, "recording_card_list_files",
                   [](const Invocation&, host::AppHandle app, Manager manager) -> core::Task<Result<shell::Json>> {
                       auto files = co_await list_card_files(app, manager);
                       if (!files) co_return fail(files.error());
                       co_return std::move(*files);
                   });
    bind_card_task(registry, "recording_card_delete_file",
                   [](const Invocation& call, host::AppHandle app, Manager manager) -> core::Task<Result<shell::Json>> {
                       return null_answer(delete_card_file(app, manager, call.integer("sn"), call.text("name")));
                   });
    bind_card_task(registry, "recording_card_download",
                   [](const Invocation& call, host::AppHandle app, Manager manager) -> core::Task<Result<shell::Json>> {
                       // The fields are filled in this order: sn, name, size, frameBytes,
                       // autoDelete.
                       DownloadRequest request{call.integer("sn"), call.text("name"), call.integer("size"),
                                               call.integer("frameBytes"), call.boolean("autoDelete")};
                       return null_answer(download_card_file(app, manager, std::move(request)));
                   });
    bind_card_task(registry, "recording_card_cancel_download",
                   [](const Invocation&, host::AppHandle app, Manager manager) -> core::Task<Result<shell::Json>> {
                       return null_answer(cancel_card_download(app, manager));
                   });
    // Bound with bind_task directly, because rebuilding the WAV needs only the application's
    // paths, not the manager.
    shell::bind_task(registry, "recording_card_transcribe_source", [](Invocation call) -> core::Task<Result<shell::Json>> {
        host::AppHandle app = call.app();
        auto rebuild = [app, name = call.text("name"), sn = call.integer("sn"),
                        frame_bytes = call.integer("frameBytes")] {
            // Runs on the blocking pool with the name, sn and frameBytes copied out of the call.
            // On success, the rebuilt path is returned to the caller as JSON.
            return rebuild_wav(app.paths(), name, sn, frame_bytes);
        };
        auto path = co_await core::run_blocking(app.runtime(), std::move(rebuild));
        if (!path) co_return fail(path.error());
        co_return shell::Json(std::move(*path));
    });
}

void register_commands(shell::Registry& registry) {
    // A simulated environment taken from the variable wins when one is given; otherwise the
    // platform's BLE central and the credential store are used.
    if (auto simulated = simulated_environment_from_variable()) return register_commands_with(registry, *simulated);
    register_commands_with(registry, {platform::ble_central(), &secrets::credential_store()});
}

}  // namespace quarn::recording_card
