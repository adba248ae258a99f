/*
 * Places each packet's end right after the previous one by its frame count, and falls back to the
 * server's stamp on a flagged stamp, a zero rate or a drift beyond 20 ms.
 */
#include "audio/capture_packet_clock.h"

namespace quarn::audio {

namespace {

constexpr std::int64_t kResyncLimit100ns = 20 * 10'000;  // 20 ms, below the 25 ms position-jump rule

}  // namespace

std::uint64_t PacketClock::end_100ns(std::uint64_t stamped_end_100ns, std::uint64_t frames, bool timestamp_error) {
    if (timestamp_error || m_sample_rate == 0) {
        m_last_end.reset();
        return stamped_end_100ns;
    }
    std::uint64_t end = stamped_end_100ns;
    if (m_last_end) {
        // Rounds down: 480 frames at 48000 Hz add 100000 units, which is 10 ms.
        const std::uint64_t counted = *m_last_end + frames * 10'000'000 / m_sample_rate;
        const auto drift = static_cast<std::int64_t>(stamped_end_100ns - counted);
        if (drift <= kResyncLimit100ns && drift >= -kResyncLimit100ns) end = counted;
    }
    m_last_end = end;
    return end;
}

}  // namespace quarn::audio
