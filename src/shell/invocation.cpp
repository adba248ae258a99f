/*
 * Gives a command handler typed access to a decoded call. The Invocation keeps the decoded
 * argument and state slots, and each accessor finds its key by linear search. The typed getters
 * panic when a key was never declared or holds another ArgValue alternative. The optional forms
 * return nullopt for a value of another type but still panic on an unknown key. managed_opener
 * fetches the opener state and checks its recorded type before casting.
 */
#include <algorithm>

#include <fmt/format.h>

#include "core/thread.h"
#include "platform/opener.h"
#include "shell/shell.h"

namespace quarn::shell {

// The command is kept by address, so the CommandSpec must outlive the Invocation.
Invocation::Invocation(const CommandSpec& command, host::AppHandle app, std::optional<std::string> window_label,
                       Body body, Headers headers, std::vector<Slot> args, std::vector<StateSlot> states)
    : m_command(&command),
      m_app(std::move(app)),
      m_window_label(std::move(window_label)),
      m_body(std::move(body)),
      m_headers(std::move(headers)),
      m_args(std::move(args)),
      m_states(std::move(states)) {}

std::string Invocation::not_available_text(std::string_view name) {
    return fmt::format("{} is not available in this build yet", name);
}

// Panics when the call carried no window label, whereas channel below falls back to an empty
// label.
const std::string& Invocation::window_label() const {
    if (!m_window_label) core::panic(fmt::format("command {} was not called from a window", command()));
    return *m_window_label;
}

const ArgValue& Invocation::value(std::string_view key) const {
    auto found = std::ranges::find(m_args, key, &Slot::key);
    if (found == m_args.end()) core::panic(fmt::format("command {} declares no argument `{}`", command(), key));
    return found->value;
}

template <typename T>
const T& Invocation::value_as(std::string_view key) const {
    const T* held = std::get_if<T>(&value(key));
    if (!held) core::panic(fmt::format("argument `{}` of command {} has another type", key, command()));
    return *held;
}

// Returns nullopt, without a panic, whenever the slot holds an alternative other than T.
template <typename T>
std::optional<T> optional_of(const ArgValue& value) {
    if (const T* held = std::get_if<T>(&value)) return *held;
    return std::nullopt;
}

const std::string& Invocation::text(std::string_view key) const { return value_as<std::string>(key); }
std::optional<std::string> Invocation::optional_text(std::string_view key) const { return optional_of<std::string>(value(key)); }
bool Invocation::boolean(std::string_view key) const { return value_as<bool>(key); }
std::optional<bool> Invocation::optional_boolean(std::string_view key) const { return optional_of<bool>(value(key)); }
std::int64_t Invocation::integer(std::string_view key) const { return value_as<std::int64_t>(key); }
// Needs the decoder to have stored a uint16_t alternative; an int64_t value in this slot panics.
std::uint16_t Invocation::port(std::string_view key) const { return value_as<std::uint16_t>(key); }
double Invocation::number(std::string_view key) const { return value_as<double>(key); }
std::optional<double> Invocation::optional_number(std::string_view key) const { return optional_of<double>(value(key)); }
std::optional<std::uint64_t> Invocation::optional_count(std::string_view key) const {
    return optional_of<std::uint64_t>(value(key));
}
const json::Json& Invocation::json(std::string_view key) const { return value_as<json::Json>(key); }
std::optional<json::Json> Invocation::optional_json(std::string_view key) const { return optional_of<json::Json>(value(key)); }
const std::vector<std::string>& Invocation::text_list(std::string_view key) const {
    return value_as<std::vector<std::string>>(key);
}
const Bytes& Invocation::bytes(std::string_view key) const { return value_as<Bytes>(key); }

// Resolves the channel id against the calling window's label, or against an empty label when there
// is none.
host::Channel Invocation::channel(std::string_view key) const {
    return m_app.channel(m_window_label.value_or(""), value_as<ChannelRef>(key).id);
}

const host::AppHandle::ManagedObject& Invocation::state_object(std::string_view key) const {
    auto found = std::ranges::find(m_states, key, &StateSlot::key);
    if (found == m_states.end()) core::panic(fmt::format("command {} declares no state `{}`", command(), key));
    return found->object;
}

Result<std::shared_ptr<platform::Opener>> managed_opener(const host::AppHandle& app) {
    auto found = app.managed(kOpenerStateName);
    // The type_index check guards the static_pointer_cast. A state under this name of any other
    // type, or with a null object, reads as not available.
    if (!found || found->type != std::type_index(typeid(platform::Opener)) || !found->object)
        return fail(Invocation::not_available_text(kOpenerStateName));
    return std::static_pointer_cast<platform::Opener>(found->object);
}

}  // namespace quarn::shell
