/*
 * Routes one call. The access check runs first, plugin: keys go straight to their plug-in handler,
 * and every other name goes to the dispatcher. Each refusal rejects through a Reply copy taken
 * before the call is moved.
 */
#include "shell/shell.h"

namespace quarn::shell {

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
