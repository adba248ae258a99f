/*
 * Classifies each notification value by its prefix and state, then passes it on. Stream chunks are
 * collected until a whole block can go to the live decoder. Card messages go by their word, and
 * raw bytes go to a running transfer, then to a listing, and otherwise to the stream. The order of
 * the tests decides ownership: a prefix match wins over any collector, and a transfer wins over a
 * listing.
 */
#include "recording_card/routing.h"

#include <string_view>

#include "recording_card/file_list.h"
#include "recording_card/live_feed.h"
#include "recording_card/transfer.h"

namespace quarn::recording_card {
namespace {

using protocol::begins_with;

// The assembler returns a block only once enough chunks have arrived; partial chunks stay in
// session.context.stream.
void take_stream_chunk(CardSession& session, const Bytes& value) {
    if (auto block = protocol::push_stream_chunk(session.context.stream, value)) feed_live_audio(session, *block);
}

// The decoder is prepared before the status is stored, so audio that follows this message finds it
// ready; an unparsable message changes nothing and emits no event.
void handle_record_status(CardSession& session, const protocol::DeviceMessage& message) {
    auto reading = protocol::parse_record_status(message);
    if (!reading) return;
    if (reading->format) prepare_live_decoder(session, *reading->format);
    RecordingStatus status = recording_status_of(*reading);
    {
        std::lock_guard lock(session.state->lock);
        session.state->recording = status;
    }
    OrderedJson event;
    event["type"] = "record";
    event["recording"] = to_json(status);
    emit_card_event(session.app, event);
}

}  // namespace

// Maps the reading's indices to words; a mode index of 3 or more leaves the mode unset rather than
// failing.
RecordingStatus recording_status_of(const protocol::RecordStatusReading& reading) {
    constexpr std::string_view kStatus[] = {"idle", "recording", "paused"};
    constexpr std::string_view kModes[] = {"meeting", "call", "media"};
    RecordingStatus status;
    status.status = kStatus[reading.status_index];
    if (reading.mode_index < 3) status.mode = std::string(kModes[reading.mode_index]);
    status.duration_ms = reading.duration_ms;
    status.file_sn = reading.file_sn;
    status.file_name = reading.file_name;
    if (reading.format) {
        status.sample_rate_hz = reading.format->sample_rate_hz;
        status.channels = reading.format->channels;
    }
    return status;
}

void handle_notification(CardSession& session, const Bytes& value) {
    // Stream chunks are tested first, so a stream value never reaches the transfer or listing
    // collectors below.
    if (begins_with(value, protocol::kStreamPrefix)) return take_stream_chunk(session, value);
    // Key replies only matter during pairing, which reads them itself; any that arrive later are
    // dropped here.
    if (protocol::is_key_reply(value)) return;
    if (begins_with(value, protocol::kDevicePrefix)) {
        if (auto message = protocol::parse_device_message(value)) handle_device_message(session, *message, value);
        return;
    }
    // Values without a known prefix belong to whichever collector is active, with a running
    // transfer taking precedence over a listing.
    if (session.context.transfer) return transfer_packet(session, value);
    if (session.context.listing) return handle_file_list_data(session, value);
    take_stream_chunk(session, value);
}

void handle_device_message(CardSession& session, const protocol::DeviceMessage& message, const Bytes& value) {
    // List pages return early and are never offered to the pending request; "record" and "filecmd"
    // messages update their state first and then still may answer it.
    if (message.word == "list" || message.word == "flist") return handle_file_list_data(session, value);
    if (message.word == "record") handle_record_status(session, message);
    if (message.word == "filecmd") handle_transfer_end(session, message);
    complete_pending_request(session.context, message);
}

}  // namespace quarn::recording_card
