/*
 * Maps recording modes to the card's mode numbers and reads the card's answers to record actions
 * and marks, passing the card's "error" answers on as failures first.
 */
#include "recording_card/record_control.h"

#include "recording_card/routing.h"
#include "recording_card/session.h"

namespace quarn::recording_card {

unsigned mode_index(std::optional<std::string_view> mode) {
    if (mode == "call") return 1;
    if (mode == "media") return 2;
    return 0;
}

unsigned current_mode_index(CardSessionState& state) {
    std::lock_guard lock(state.lock);
    if (!state.recording || !state.recording->mode) return 0;
    return mode_index(*state.recording->mode);
}

// The error check runs before parsing, so an "error" answer fails with the card's own failure, not
// "malformed record response".
Result<RecordingStatus> record_status_of_answer(const protocol::DeviceMessage& answer) {
    auto message = TRY(unless_card_error(answer));
    auto reading = protocol::parse_record_status(message);
    if (!reading) return fail("malformed record response");
    return recording_status_of(*reading);
}

Result<void> mark_outcome(const protocol::DeviceMessage& answer) {
    auto message = TRY(unless_card_error(answer));
    // A missing or non-numeric status counts as success; e.g. "*DEV#recmark#3" is rejected with
    // status 3.
    if (auto status = protocol::int_field(message, 2); status && *status != 0)
        return fail("device rejected mark (status " + std::to_string(*status) + ")");
    return {};
}

}  // namespace quarn::recording_card
