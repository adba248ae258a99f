#pragma once
// Binding coroutine handlers. Include only in a module's commands.cpp that writes coroutines: this
// pulls in Asio.

#include "core/async.h"
#include "shell/shell.h"

namespace quarn::shell {

using TaskHandler = std::function<core::Task<Result<Json>>(Invocation)>;

// The handler runs as a coroutine task on the runtime; its result answers the call.
inline void bind_task(Registry& registry, std::string_view command, TaskHandler handler) {
    registry.bind_deferred(command, [handler = std::move(handler)](Invocation invocation, Completion done) {
        auto& runtime = invocation.app().runtime();
        core::spawn_task(runtime, [](TaskHandler handler, Invocation invocation, Completion done) -> core::Task<void> {
            done(co_await handler(std::move(invocation)));
        }(handler, std::move(invocation), std::move(done)));
    });
}

}  // namespace quarn::shell
