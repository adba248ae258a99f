/*
 * Turns the card's answers to the version, battery and memory queries into the session's stored
 * versions, battery levels and memory sizes, all under the session lock.
 */
#include "recording_card/queries.h"

namespace quarn::recording_card {
namespace {

// An index past the end and an empty part both give none, so a trailing "#" never stores an empty
// version.
std::optional<std::string> text_field(const protocol::DeviceMessage& message, std::size_t index) {
    if (index >= message.fields.size() || message.fields[index].empty()) return std::nullopt;
    return message.fields[index];
}

// A missing field, or a part that is not a signed decimal, reads as 0.
std::int64_t number_field(const protocol::DeviceMessage& message, std::size_t index) {
    return protocol::int_field(message, index).value_or(0);
}

}  // namespace

void apply_query_reply(CardSessionState& state, const protocol::DeviceMessage& message, QueryKind kind) {
    std::lock_guard lock(state.lock);
    switch (kind) {
    case QueryKind::version:
        state.device.software_version = text_field(message, 2);
        state.device.hardware_version = text_field(message, 3);
        break;
    case QueryKind::battery:
        state.battery = BatteryLevels{number_field(message, 2), number_field(message, 3), number_field(message, 4)};
        break;
    case QueryKind::memory:
        state.memory = MemoryInfo{number_field(message, 2), number_field(message, 3)};
        break;
    }
}

}  // namespace quarn::recording_card
