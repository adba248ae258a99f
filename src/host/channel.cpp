#include <charconv>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/host.h"

namespace quarn::host {

namespace {
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
}

struct Channel::State {
    AppHandle app;
    std::string window_label;
    std::uint32_t id;
    // Held while a message is handed over, so that indices reach the window in order.
    std::mutex send_mutex;
    std::uint64_t next_index = 0;
};

std::optional<std::uint32_t> Channel::parse_reference(std::string_view text) {
    if (!text.starts_with(kChannelPrefix)) return std::nullopt;
    std::string_view digits = text.substr(kChannelPrefix.size());
    std::uint32_t id = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return id;
}

Channel::Channel(const AppHandle& app, std::string window_label, std::uint32_t id)
    : m_state(std::make_shared<State>(app, std::move(window_label), id)) {}

std::uint32_t Channel::id() const { return m_state->id; }
const std::string& Channel::window_label() const { return m_state->window_label; }

Result<void> Channel::send(const Json& message) const {
    // The page that made the channel went with its window: nothing would ever read the message.
    if (!m_state->app.windows().has_window(m_state->window_label))
        return fail(fmt::format("the window {} of channel {} is gone", m_state->window_label, m_state->id));
    auto text = TRY(to_json_text(message));
    std::lock_guard lock(m_state->send_mutex);
    m_state->app.windows().send_channel_message(m_state->window_label, m_state->id, m_state->next_index++, text);
    return {};
}

}  // namespace quarn::host
