/*
 * Keeps the registry's name-keyed tables of handlers, states, setup actions and record decoders.
 * Each bind or provide call inserts with try_emplace and panics on a duplicate key. Each lookup
 * returns a pointer into its table, or null when the key is absent.
 */
#include <fmt/format.h>

#include "core/thread.h"
#include "shell/shell.h"

namespace quarn::shell {

void Registry::bind(std::string_view command, SyncHandler handler) {
    // A synchronous handler is wrapped as a deferred one that answers at once with its result, so
    // the dispatcher deals with one handler type.
    bind_deferred(command, [handler = std::move(handler)](Invocation invocation, Completion done) {
        done(handler(invocation));
    });
}

void Registry::bind_deferred(std::string_view command, DeferredHandler handler) {
    // Only names present in the command table can be bound, so a misspelled name panics here
    // instead of leaving a command unanswered.
    if (!find_command(command)) core::panic(fmt::format("cannot bind {}: no such command", command));
    if (!m_handlers.try_emplace(std::string(command), std::move(handler)).second)
        core::panic(fmt::format("cannot bind {}: bound already", command));
}

void Registry::bind_plugin_command(std::string_view key, PluginHandler handler) {
    if (!key.starts_with("plugin:")) core::panic(fmt::format("cannot bind {}: not a plug-in command key", key));
    if (!m_plugin_handlers.try_emplace(std::string(key), std::move(handler)).second)
        core::panic(fmt::format("cannot bind {}: bound already", key));
}

const DeferredHandler* Registry::handler(std::string_view command) const {
    auto found = m_handlers.find(command);
    return found == m_handlers.end() ? nullptr : &found->second;
}

const PluginHandler* Registry::plugin_handler(std::string_view key) const {
    auto found = m_plugin_handlers.find(key);
    return found == m_plugin_handlers.end() ? nullptr : &found->second;
}

void Registry::provide_state(std::string_view type_name, StateFactory factory) {
    if (!m_states.try_emplace(std::string(type_name), std::move(factory)).second)
        core::panic(fmt::format("state {} provided twice", type_name));
}

const StateFactory* Registry::state_factory(std::string_view type_name) const {
    auto found = m_states.find(type_name);
    return found == m_states.end() ? nullptr : &found->second;
}

std::vector<std::string> Registry::provided_state_names() const {
    std::vector<std::string> names;
    for (const auto& [name, factory] : m_states) names.push_back(name);
    return names;
}

void Registry::provide_setup_step(SetupStep step, SetupAction action) {
    if (!m_setup.try_emplace(step, std::move(action)).second)
        core::panic(fmt::format("setup step {} provided twice", static_cast<int>(step)));
}

const SetupAction* Registry::setup_action(SetupStep step) const {
    auto found = m_setup.find(step);
    return found == m_setup.end() ? nullptr : &found->second;
}

void Registry::provide_record_decoder(std::string_view record, RecordDecoder decoder) {
    if (!m_records.try_emplace(std::string(record), std::move(decoder)).second)
        core::panic(fmt::format("record decoder {} provided twice", record));
}

RecordDecoderLookup Registry::record_decoders() const {
    // The lookup captures this and so must not outlive the Registry; decode_call uses it only
    // while decoding one call.
    return [this](std::string_view record) -> const RecordDecoder* {
        auto found = m_records.find(record);
        return found == m_records.end() ? nullptr : &found->second;
    };
}

void Registry::provide_live_session(std::function<std::shared_ptr<LiveSessionControl>(const host::AppHandle&)> make) {
    // Only one maker may be provided; without one, make_live_session falls back to a session that
    // never records.
    if (m_live_session) core::panic("live session provided twice");
    m_live_session = std::move(make);
}

}  // namespace quarn::shell
