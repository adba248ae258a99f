#pragma once
// Where each notification of the card goes, inside the session task, one value at a time:
// audio stream chunks to the stream assembler, late pairing replies nowhere, card messages by
// their word, raw bytes to whatever collects them. Every message but file-list pages is then
// offered to the pending request; "record" messages keep the session's recording status.

#include "recording_card/session.h"

namespace quarn::recording_card {

void handle_notification(CardSession& session, const Bytes& value);
void handle_device_message(CardSession& session, const protocol::DeviceMessage& message, const Bytes& value);

// The RecordingStatus a card's "record" message describes.
RecordingStatus recording_status_of(const protocol::RecordStatusReading& reading);

}  // namespace quarn::recording_card
