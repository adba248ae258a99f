#pragma once
// The card's live audio while it records: each streamed block is decoded, handed to a running live
// session as its microphone audio when the live feed is on, and its level is sent to the front end
// at most every 200 ms, whether or not a live session takes it.

#include "recording_card/protocol.h"

namespace quarn::recording_card {

struct CardSession;
struct RecordingStatus;

void feed_live_audio(CardSession& session, const Bytes& block);

// A "record" status with an audio format makes the live decoder, or a new one when the frame size
// changed; "opus decoder init failed: {}" is sent as an error event when libopus refuses.
void prepare_live_decoder(CardSession& session, const protocol::AudioFormat& format);

}  // namespace quarn::recording_card
