#pragma once
// The command surface: the registry where each module binds its command handlers, managed state
// and start-up steps; the dispatcher of the front end's commands; the invoke path that checks a
// page's access first; and the start-up that assembles and runs the application.
//
// How a module plugs in: it adds src/<module>/commands.cpp defining
//     void quarn::<module>::register_commands(quarn::shell::Registry& registry);
// which binds its handlers by command name (registry.bind / bind_deferred, or shell::bind_task
// from shell/async_commands.h for coroutines) and provides what start-up creates for it
// (provide_state, provide_setup_step, provide_record_decoder). The application's build finds that
// file and calls the function before start-up; nothing else is edited. A command of the table that
// no module binds decodes its arguments and then fails with "<name> is not available in this build yet".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "host/host.h"
#include "shell/argument_decoder.h"
#include "shell/command_table.h"

namespace quarn::platform {
class Opener;
class Paths;
}  // namespace quarn::platform

namespace quarn::shell {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The answer of one call: the JSON text that resolves it (ok) or rejects it.
struct ReplyOutcome {
    bool ok = false;
    std::string json;
};

// The reply path of one call. Copies share it; only the first answer goes through, and a call
// whose every copy is dropped unanswered is rejected so that the page never waits forever.
class Reply {
public:
    using Sink = std::function<void(ReplyOutcome)>;
    Reply(std::string command, Sink sink);

    // A value is written as JSON (a failure to write it rejects with the converter's text); an
    // error text rejects as one JSON string.
    void settle(Result<Json> result) const;
    void reject(std::string_view error) const;
    bool settled() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// A call as the window host delivers it.
struct Call {
    std::string command;
    Body body = json::Json::object();
    Headers headers;
    // The calling window's label; none when the calling web view is not a window's.
    std::optional<std::string> window_label;
    Reply reply;
};

// What a handler receives: the decoded arguments by key and the host-supplied values.
class Invocation {
public:
    struct Slot {
        std::string_view key;
        ArgValue value;
    };
    struct StateSlot {
        std::string_view key;
        host::AppHandle::ManagedObject object;
    };
    Invocation(const CommandSpec& command, host::AppHandle app, std::optional<std::string> window_label,
               Body body, Headers headers, std::vector<Slot> args, std::vector<StateSlot> states);

    std::string_view command() const { return m_command->name; }
    const host::AppHandle& app() const { return m_app; }
    // The calling window, for commands that declare `window`.
    const std::string& window_label() const;

    const std::string& text(std::string_view key) const;
    std::optional<std::string> optional_text(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> optional_boolean(std::string_view key) const;
    std::int64_t integer(std::string_view key) const;
    std::uint16_t port(std::string_view key) const;
    double number(std::string_view key) const;
    std::optional<double> optional_number(std::string_view key) const;
    std::optional<std::uint64_t> optional_count(std::string_view key) const;
    // JSON, records (objects) and record lists (arrays) as sent.
    const json::Json& json(std::string_view key) const;
    std::optional<json::Json> optional_json(std::string_view key) const;
    const std::vector<std::string>& text_list(std::string_view key) const;
    const Bytes& bytes(std::string_view key) const;
    host::Channel channel(std::string_view key) const;
    // The raw request of the command that takes one.
    const Body& body() const { return m_body; }
    const Headers& headers() const { return m_headers; }

    // The managed state under `key`; fails with "<Type> is not available in this build yet"
    // while its subsystem has no object of that type registered.
    template <typename T>
    Result<std::shared_ptr<T>> state(std::string_view key) const {
        const auto& object = state_object(key);
        if (object.type != std::type_index(typeid(T))) return fail(not_available_text(T::kStateName));
        return std::static_pointer_cast<T>(object.object);
    }

    static std::string not_available_text(std::string_view name);

private:
    const ArgValue& value(std::string_view key) const;
    template <typename T>
    const T& value_as(std::string_view key) const;
    const host::AppHandle::ManagedObject& state_object(std::string_view key) const;

    const CommandSpec* m_command;
    host::AppHandle m_app;
    std::optional<std::string> m_window_label;
    Body m_body;
    Headers m_headers;
    std::vector<Slot> m_args;
    std::vector<StateSlot> m_states;
};

using Completion = std::function<void(Result<Json>)>;
// Answers now or later through `done`, exactly once, from any thread.
using DeferredHandler = std::function<void(Invocation, Completion done)>;
using SyncHandler = std::function<Result<Json>(Invocation&)>;
// A plug-in command (key "plugin:<name>|<cmd>"); it answers through call.reply.
using PluginHandler = std::function<void(Call call)>;

using StateFactory = std::function<host::AppHandle::ManagedObject(const host::AppHandle&)>;
using SetupAction = std::function<Result<void>(const host::AppHandle&)>;

// The start-up steps that other subsystems provide, in the order the setup hook runs them.
enum class SetupStep {
    desktop_mcp_server,         // desktop_mcp::spawn_server
    relocate_media,             // storage::relocate_media_at_startup
    clear_image_staging,        // the inspirations' image staging folder is deleted
    recover_transcriptions,     // recover_interrupted_transcriptions
    remove_unstarted_sessions,  // live sessions whose capture never started
    tray,                       // setup_tray
    card_supervisor,            // recording_card::spawn_connection_supervisor
    meeting_detector,           // meeting_detector::spawn_detector
    feishu_bot,                 // feishu::start_at_launch
};

// What the live session offers the shell. Until it is built no session is active.
class LiveSessionControl {
public:
    static constexpr std::string_view kStateName = "LiveSessionControl";
    virtual ~LiveSessionControl() = default;
    virtual bool is_active() const = 0;
    // False while this build has no live session: the tray's recording items stay disabled
    // instead of offering a start that could only fail.
    virtual bool can_record() const { return true; }
    virtual void set_recording_island_visible(const host::AppHandle& app, bool visible) = 0;
};

// The window host's opener plug-in, which reveals paths in the file manager; start-up manages it
// under this name.
inline constexpr std::string_view kOpenerStateName = "Opener";
// Fails with "Opener is not available in this build yet" while none is managed.
Result<std::shared_ptr<platform::Opener>> managed_opener(const host::AppHandle& app);

// The files the user chose in a save dialog of this run. A command that writes where the page says
// writes only there (or into Quarn's own folders): a page cannot pick the user's files on its own.
// Start-up manages it; the window host's save dialog adds each choice.
class SaveDialogChoices {
public:
    static constexpr std::string_view kStateName = "SaveDialogChoices";
    void remember(const std::filesystem::path& path);
    // Compared with links and "." and ".." resolved as far as the path exists.
    bool chosen(const std::filesystem::path& path) const;

private:
    mutable std::mutex m_mutex;
    std::set<std::filesystem::path> m_paths;
};

// What start-up steps start and keep for the life of the process (threads, watchers). Start-up
// manages it; the exit run event releases what it holds, newest first, so that each service stops
// before the runtime does and none keeps the application alive through a handle it captured.
class RunningServices {
public:
    static constexpr std::string_view kStateName = "RunningServices";
    void keep(std::shared_ptr<void> service);
    void stop_all();

private:
    std::mutex m_mutex;
    std::vector<std::shared_ptr<void>> m_services;
};

class Registry {
public:
    // Binding a name outside the table, or one bound already, is a programming error and panics.
    void bind(std::string_view command, SyncHandler handler);
    void bind_deferred(std::string_view command, DeferredHandler handler);
    void bind_plugin_command(std::string_view key, PluginHandler handler);
    const DeferredHandler* handler(std::string_view command) const;
    const PluginHandler* plugin_handler(std::string_view key) const;

    // The managed state of `type_name` that start-up registers (at its place in start-up's order).
    void provide_state(std::string_view type_name, StateFactory factory);
    template <typename T>
    void provide_state(std::function<std::shared_ptr<T>(const host::AppHandle&)> make) {
        provide_state(T::kStateName, [make = std::move(make)](const host::AppHandle& app) {
            return host::AppHandle::ManagedObject{typeid(T), make(app)};
        });
    }
    const StateFactory* state_factory(std::string_view type_name) const;
    // The names of every provided state, in name order.
    std::vector<std::string> provided_state_names() const;

    void provide_setup_step(SetupStep step, SetupAction action);
    const SetupAction* setup_action(SetupStep step) const;

    void provide_record_decoder(std::string_view record, RecordDecoder decoder);
    RecordDecoderLookup record_decoders() const;

    void provide_live_session(std::function<std::shared_ptr<LiveSessionControl>(const host::AppHandle&)> make);
    std::shared_ptr<LiveSessionControl> make_live_session(const host::AppHandle& app) const;

private:
    std::map<std::string, DeferredHandler, std::less<>> m_handlers;
    std::map<std::string, PluginHandler, std::less<>> m_plugin_handlers;
    std::map<std::string, StateFactory, std::less<>> m_states;
    std::map<SetupStep, SetupAction> m_setup;
    std::map<std::string, RecordDecoder, std::less<>> m_records;
    std::function<std::shared_ptr<LiveSessionControl>(const host::AppHandle&)> m_live_session;
};

std::string command_not_found_text(std::string_view name);

// Matches a call against the table, decodes its parameters in order, and runs its handler: a sync
// command on the calling thread, one at a time in arrival order (one that may wait outside Quarn on
// the blocking pool, with the commands behind it waiting their turn), an async one as a task on the
// runtime. Reply sinks must not dispatch synchronously: answers may be handed over under the lock
// that keeps them in order.
class Dispatcher {
public:
    Dispatcher(host::AppHandle app, std::shared_ptr<const Registry> registry);
    // True when the name is a command of the table: the call is taken and will be answered.
    // False otherwise, and the call is left untouched.
    bool dispatch(Call&& call) const;

private:
    struct SyncLane;
    host::AppHandle m_app;
    std::shared_ptr<const Registry> m_registry;
    // Shared by copies, so that every copy keeps one order.
    std::shared_ptr<SyncLane> m_lane;
};

// The window host's access check (window label, whether the page is the app's own, command key).
using AccessCheck = std::function<Result<void>(std::string_view, bool, std::string_view)>;

// A page's call: the access check, then the dispatcher or the plug-in commands; a name that
// neither knows is rejected with "Command <name> not found".
class InvokePath {
public:
    InvokePath(Dispatcher dispatcher, std::shared_ptr<const Registry> registry, AccessCheck access);
    void invoke(Call call, bool local_page) const;

private:
    Dispatcher m_dispatcher;
    std::shared_ptr<const Registry> m_registry;
    AccessCheck m_access;
};

}  // namespace quarn::shell
