#pragma once
// Recording on the card: the modes, the mode of the card's current status, and how the card's
// answers to a record action and to a mark read.

#include <optional>
#include <string_view>

#include "core/result.h"
#include "recording_card/manager.h"
#include "recording_card/protocol.h"

namespace quarn::recording_card {

// "call" 1, "media" 2, anything else (or none) 0, meeting.
unsigned mode_index(std::optional<std::string_view> mode);
// The mode of the stored recording status under "session lock"; 0 without one.
unsigned current_mode_index(CardSessionState& state);

// The card's answer to a record action: its status, "malformed record response", or the card's
// "error" answer as a failure.
Result<RecordingStatus> record_status_of_answer(const protocol::DeviceMessage& answer);
// The card's answer to "recmark": a first field other than 0 is a rejection; "error" fails.
Result<void> mark_outcome(const protocol::DeviceMessage& answer);

}  // namespace quarn::recording_card
