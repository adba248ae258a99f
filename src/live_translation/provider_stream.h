#pragma once
// The task that carries one audio source of a session to one speech provider over WebSocket:
// connect (15 s limit), opening frames, audio through the protocol, every received frame to the
// protocol, a keep-alive ping, reconnection with back-off, and an orderly close when the audio ends.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "host/host.h"
#include "live_translation/protocol.h"
#include "live_translation/streams.h"

namespace quarn::live_translation {

struct ProviderStream {
    host::AppHandle app;
    std::shared_ptr<LiveSession> session;
    std::string url;
    AudioSource source = AudioSource::mic;
    std::uint32_t epoch = 0;
    // Where provider times count from until audio with a position is sent: 0 for the connections
    // a start opens, the audio routed so far for those a resume or a mode change opens.
    std::uint64_t time_base = 0;
    std::shared_ptr<AudioRoute> route;
    std::unique_ptr<LiveProtocol> protocol;
    std::shared_ptr<StreamControl> control;
    std::shared_ptr<const StreamClock> clock = StreamClock::system();
};

// Starts the task on the runtime. It ends by itself (its route ended, a refusal, a fault the
// protocol cannot go on after) or at its next waiting point once its control is aborted; either
// way the control is marked finished.
void spawn_provider_stream(ProviderStream stream);

// The wait before the next attempt after `streak` failures in a row (0 counts as 1):
// 0.5, 1, 2, 4, 8, then 15 s.
std::chrono::milliseconds backoff_delay(std::uint32_t streak);

}  // namespace quarn::live_translation
