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

void run_call(const CommandSpec& command, const host::AppHandle& app, const Registry& registry, Call call) {
    Reply reply = call.reply;
    auto invocation = decode_call(command, app, registry, call);
    if (!invocation) return reply.reject(invocation.error());
    const DeferredHandler* handler = registry.handler(command.name);
    if (!handler) return reply.reject(Invocation::not_available_text(command.name));
    // A handler that panics is reported; its unanswered reply then rejects the call.
    core::run_guarded(
        [&] { (*handler)(std::move(*invocation), [reply](Result<Json> result) { reply.settle(std::move(result)); }); },
        std::source_location::current());
}

}  // namespace

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

Dispatcher::Dispatcher(host::AppHandle app, std::shared_ptr<const Registry> registry)
    : m_app(std::move(app)), m_registry(std::move(registry)) {}

bool Dispatcher::dispatch(Call&& call) const {
    if (call.command.size() < kShortestName || call.command.size() > kLongestName) return false;
    const CommandSpec* command = find_command(call.command);
    if (!command) return false;
    if (command->kind == CommandKind::sync) {
        run_call(*command, m_app, *m_registry, std::move(call));
    } else {
        m_app.runtime().spawn([command, app = m_app, registry = m_registry, call = std::move(call)]() mutable {
            run_call(*command, app, *registry, std::move(call));
        });
    }
    return true;
}

}  // namespace quarn::shell
