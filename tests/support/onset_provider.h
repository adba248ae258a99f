#pragma once
// A scripted speech provider of the direct protocol that hears sound instead of words: it answers
// every onset of sound in the 16 kHz PCM it receives with a final result that starts there,
// counted from the first sample of its connection, and closes once the client ends its audio.
// The same detector finds the onsets in a saved track, so a test can set the two side by side.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "support/websocket_server.h"

namespace quarn::testing {

// Onsets in 16 kHz mono 16-bit little-endian PCM: the first sample whose magnitude reaches the
// threshold after at least `quiet` of samples below it (or after the start).
class OnsetDetector {
public:
    explicit OnsetDetector(std::int16_t threshold = 4000, std::chrono::milliseconds quiet = std::chrono::milliseconds(300));

    // The onsets in these bytes, in milliseconds since the first byte ever pushed. An odd last
    // byte waits for the next push.
    std::vector<double> push(std::string_view pcm);
    // Milliseconds pushed so far.
    double pushed_ms() const { return static_cast<double>(m_samples) / 16.0; }

private:
    int m_threshold;
    std::uint64_t m_quiet_samples;
    std::uint64_t m_samples = 0;
    std::uint64_t m_since_loud;
    bool m_carry_valid = false;
    std::uint8_t m_carry = 0;
};

// The steps of one connection: results for every onset heard, then a normal close after the
// client's "voiceEnd".
std::vector<WebSocketStep> onset_provider_steps();

}  // namespace quarn::testing
