#pragma once
// A device clock for one stream life. The sound server stamps each packet from a latency
// estimate that jitters by several milliseconds from packet to packet, where a device clock
// would count samples. Left as they are, those stamps open and close holes of a few
// milliseconds between packets, which the echo queues fill with zeros and cut, chopping the audio.
// Packets are therefore placed back to back by their frame counts, and follow the stamps again
// only when the two drift apart by more than 20 ms, so that real jumps still show as gaps.

#include <cstdint>
#include <optional>

namespace quarn::audio {

class PacketClock {
public:
    explicit PacketClock(std::uint32_t sample_rate) : m_sample_rate(sample_rate) {}

    // The packet's end in 100-ns units. A packet whose stamp is flagged unreliable keeps it, and
    // the next packet starts from its own stamp.
    std::uint64_t end_100ns(std::uint64_t stamped_end_100ns, std::uint64_t frames, bool timestamp_error);

private:
    std::uint32_t m_sample_rate;
    std::optional<std::uint64_t> m_last_end;  // 100-ns units
};

}  // namespace quarn::audio
