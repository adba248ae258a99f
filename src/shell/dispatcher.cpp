#include <deque>

#include <fmt/format.h>

#include "core/runtime.h"
#include "core/thread.h"
#include "shell/shell.h"

namespace quarn::shell {
namespace {

constexpr std::size_t kShortestName = 8;
constexpr std::size_t kLongestName = 42;

// The parameters in declaration order; the first one that fails ends the call with its text.
Result<Invocation> decode_call(const CommandSpec& command, const host::AppHandle& app, const Registry& registry,
                               Call& call) {
    std::vector<Invocation::Slot> args;
    std::vector<Invocation::StateSlot> states;
    auto records = registry.record_decoders();
    for (const ParamSpec& param : command.params) {
        switch (param.kind) {
            case ParamKind::app:
            case ParamKind::raw_request:
                break;
            case ParamKind::window:
                if (!call.window_label) return fail("current webview is not a WebviewWindow");
                break;
            case ParamKind::state: {
                auto object = app.managed(param.type_name);
                if (!object)
                    return fail(fmt::format("state not managed for field `{}` on command `{}`. You must call "
                                            "`.manage()` before using this command",
                                            param.key, command.name));
                states.push_back({param.key, std::move(*object)});
                break;
            }
            default:
                args.push_back({param.key, TRY(decode_argument(command, param, call.body, records))});
        }
    }
    return Invocation(command, app, call.window_label, std::move(call.body), std::move(call.headers), std::move(args),
                      std::move(states));
}

// Decodes and runs one call; `answer` gets its result. A handler that panics is reported, and an
// answer that no one gives rejects the call when its last copy goes (see Reply).
void run_call(const CommandSpec& command, const host::AppHandle& app, const Registry& registry, Call call,
              const Completion& answer) {
    auto invocation = decode_call(command, app, registry, call);
    if (!invocation) return answer(fail(invocation.error()));
    const DeferredHandler* handler = registry.handler(command.name);
    if (!handler) return answer(fail(Invocation::not_available_text(command.name)));
    core::run_guarded([&] { (*handler)(std::move(*invocation), answer); }, std::source_location::current());
}

Completion answer_through(const Reply& reply) {
    return [reply](Result<Json> result) { reply.settle(std::move(result)); };
}

// The answer of a call that ran off the lane's thread, kept until the lane lets it go so that no
// later synchronous call answers first.
class HeldAnswer {
public:
    explicit HeldAnswer(Reply reply) : m_reply(std::move(reply)) {}
    void set(Result<Json> result) {
        std::unique_lock lock(m_mutex);
        if (!m_released) {
            m_result = std::move(result);
            return;
        }
        lock.unlock();
        m_reply.settle(std::move(result));
    }
    void release() {
        std::unique_lock lock(m_mutex);
        m_released = true;
        if (!m_result) return;
        Result<Json> result = std::move(*m_result);
        m_result.reset();
        lock.unlock();
        m_reply.settle(std::move(result));
    }

private:
    std::mutex m_mutex;
    Reply m_reply;
    std::optional<Result<Json>> m_result;
    bool m_released = false;
};

}  // namespace

// Synchronous commands run one at a time, in arrival order, on the thread that delivers them (the
// main loop). One that may wait on something outside Quarn (the keyring's unlock prompt, a stuck
// sound server, the file manager) runs on the blocking pool instead, and the commands that arrive
// meanwhile wait behind it; the main loop takes the queue up again once it has answered. So the
// windows stay responsive, and answers keep their order and texts.
struct Dispatcher::SyncLane : std::enable_shared_from_this<SyncLane> {
    struct Job {
        const CommandSpec* command;
        Call call;
    };

    host::AppHandle app;
    std::shared_ptr<const Registry> registry;
    std::mutex mutex;
    std::deque<Job> waiting;
    bool busy = false;

    SyncLane(host::AppHandle app, std::shared_ptr<const Registry> registry)
        : app(std::move(app)), registry(std::move(registry)) {}

    void submit(Job job) {
        {
            std::lock_guard lock(mutex);
            waiting.push_back(std::move(job));
            if (busy) return;
            busy = true;
        }
        drain();
    }

    void drain() {
        for (;;) {
            std::optional<Job> job;
            {
                std::lock_guard lock(mutex);
                if (waiting.empty()) {
                    busy = false;
                    return;
                }
                job.emplace(std::move(waiting.front()));
                waiting.pop_front();
            }
            if (job->command->waits_outside) return run_outside(std::move(*job));
            Completion answer = answer_through(job->call.reply);
            run_call(*job->command, app, *registry, std::move(job->call), answer);
        }
    }

    void run_outside(Job job) {
        auto held = std::make_shared<HeldAnswer>(job.call.reply);
        app.runtime().spawn_blocking([lane = shared_from_this(), held, job = std::move(job)]() mutable {
            lane->run_call_outside(std::move(job), held);
        });
    }

    void run_call_outside(Job job, const std::shared_ptr<HeldAnswer>& held) {
        run_call(*job.command, app, *registry, std::move(job.call),
                 [held](Result<Json> result) { held->set(std::move(result)); });
        // The answer leaves before the lane takes anything else, and while no one can slip in.
        bool more = false;
        {
            std::lock_guard lock(mutex);
            held->release();
            more = !waiting.empty();
            if (!more) busy = false;
        }
        if (more) {
            app.windows().post([weak = weak_from_this()] {
                if (auto lane = weak.lock()) lane->drain();
            });
        }
    }
};

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

Dispatcher::Dispatcher(host::AppHandle app, std::shared_ptr<const Registry> registry)
    : m_app(app), m_registry(registry), m_lane(std::make_shared<SyncLane>(std::move(app), std::move(registry))) {}

bool Dispatcher::dispatch(Call&& call) const {
    if (call.command.size() < kShortestName || call.command.size() > kLongestName) return false;
    const CommandSpec* command = find_command(call.command);
    if (!command) return false;
    if (command->kind == CommandKind::sync) {
        m_lane->submit({command, std::move(call)});
    } else {
        m_app.runtime().spawn([command, app = m_app, registry = m_registry, call = std::move(call)]() mutable {
            Completion answer = answer_through(call.reply);
            run_call(*command, app, *registry, std::move(call), answer);
        });
    }
    return true;
}

InvokePath::InvokePath(Dispatcher dispatcher, std::shared_ptr<const Registry> registry, AccessCheck access)
    : m_dispatcher(std::move(dispatcher)), m_registry(std::move(registry)), m_access(std::move(access)) {}

void InvokePath::invoke(Call call, bool local_page) const {
    Reply reply = call.reply;
    if (auto allowed = m_access(call.window_label.value_or(""), local_page, call.command); !allowed)
        return reply.reject(allowed.error());
    if (call.command.starts_with("plugin:")) {
        const PluginHandler* handler = m_registry->plugin_handler(call.command);
        if (!handler) return reply.reject(Invocation::not_available_text(call.command));
        return (*handler)(std::move(call));
    }
    std::string name = call.command;
    if (!m_dispatcher.dispatch(std::move(call))) reply.reject(command_not_found_text(name));
}

}  // namespace quarn::shell
