/*
 * OnsetDetector turns little-endian 16-bit samples into onset times, and onset_provider_steps
 * wraps one detector per connection in a WebSocket responder that answers each onset with a JSON
 * result.
 */
#include "support/onset_provider.h"

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace quarn::testing {

OnsetDetector::OnsetDetector(std::int16_t threshold, std::chrono::milliseconds quiet)
    : m_threshold(threshold),
      m_quiet_samples(static_cast<std::uint64_t>(quiet.count()) * 16),
      m_since_loud(m_quiet_samples) {}

std::vector<double> OnsetDetector::push(std::string_view pcm) {
    std::vector<double> onsets;
    auto sample = [&](std::uint8_t low, std::uint8_t high) {
        // Bytes 0x00 and 0xF0 give -4096, whose magnitude reaches the default threshold of 4000.
        const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | high << 8));
        if (std::abs(static_cast<int>(value)) >= m_threshold) {
            // pushed_ms is read before m_samples grows, so the onset is the time at which this
            // sample starts.
            if (m_since_loud >= m_quiet_samples) onsets.push_back(pushed_ms());
            m_since_loud = 0;
        } else {
            ++m_since_loud;
        }
        ++m_samples;
    };
    std::size_t at = 0;
    // A byte held back from the last push becomes the low half, paired with this push's first
    // byte.
    if (m_carry_valid && !pcm.empty()) {
        sample(m_carry, static_cast<std::uint8_t>(pcm[0]));
        m_carry_valid = false;
        at = 1;
    }
    for (; at + 1 < pcm.size(); at += 2) sample(static_cast<std::uint8_t>(pcm[at]), static_cast<std::uint8_t>(pcm[at + 1]));
    if (at < pcm.size()) {
        m_carry = static_cast<std::uint8_t>(pcm[at]);
        m_carry_valid = true;
    }
    return onsets;
}

std::vector<WebSocketStep> onset_provider_steps() {
    struct Heard {
        OnsetDetector detector;
        int count = 0;
    };
    // Shared so that the detector and the count persist across every message the responder
    // handles.
    auto heard = std::make_shared<Heard>();
    auto responder = [heard](const ReceivedMessage& message) {
        std::vector<std::string> replies;
        if (!message.binary) return replies;
        for (double onset : heard->detector.push(message.data)) {
            const auto start = static_cast<std::uint64_t>(onset);
            const int number = ++heard->count;
            replies.push_back(fmt::format(
                R"({{"method":"recognizedResult","streamId":"onset-{0}","taskId":"onset-{0}","startTs":{1},"endTs":{2},"asr":"onset {0}"}})",
                number, start, start + 200));
        }
        return replies;
    };
    return {WebSocketStep::respond(std::move(responder), "voiceEnd"), WebSocketStep::close(1000)};
}

}  // namespace quarn::testing
