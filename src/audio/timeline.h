#pragma once
// Places device packets on the recording's timeline and decides the device-stream gaps.
// A stream's packets are placed back to back by their frame counts from the arrival of its first
// packet. The sound server's own time stamps are not used: while its latency estimate settles,
// for the first second or so of every stream, they run hundreds of milliseconds ahead of the
// audio and would make holes where nothing was lost. A gap is recorded only where audio really
// was lost: frames the stream reports as lost, or delivered frames that fall behind the wall
// clock and stay behind for a whole window.

#include <chrono>
#include <cstdint>
#include <optional>

#include "audio/signal_types.h"

namespace quarn::audio {

// A clock reading paired with the timeline position it stood for, taken at each stream open.
// `frequency` is the clock's ticks per second; packet positions come in 100-ns units.
struct ClockAnchor {
    std::uint64_t frequency = 10'000'000;
    std::uint64_t counter = 0;
    std::uint64_t position_ms = 0;
};

// The steady clock as packet clock: an anchor at `now` and a packet end in 100-ns units.
ClockAnchor steady_clock_anchor(std::chrono::steady_clock::time_point now, std::uint64_t position_ms);
std::uint64_t steady_clock_position_100ns(std::chrono::steady_clock::time_point at);

// The device clock of one stream life, in 100-ns units of the steady clock.
class PacketClock {
public:
    // Loss shows as frames falling behind the wall clock for this long, by at least this much.
    static constexpr std::int64_t kWindow100ns = 10'000'000;     // 1 s
    static constexpr std::int64_t kBehindLimit100ns = 1'000'000;  // 100 ms

    explicit PacketClock(std::uint32_t sample_rate) : m_sample_rate(sample_rate) {}

    // The end of a packet of `frames` frames that the stream delivered at `arrival_100ns`: the
    // first packet ends at its arrival, each later one `frames` after the previous end.
    std::uint64_t end_100ns(std::uint64_t arrival_100ns, std::uint64_t frames);

    // Frames the stream lost before its next packet (an overrun): that packet starts after them.
    void skip(std::uint64_t frames);

private:
    std::uint64_t counted_end() const;

    std::uint32_t m_sample_rate;
    bool m_started = false;
    std::uint64_t m_base_100ns = 0;  // the end of the first packet, moved on by every loss
    std::uint64_t m_frames = 0;      // frames after that end
    // arrival − counted end: the lowest seen (the stream's quickest delivery) and the lowest
    // within the current window.
    std::int64_t m_lowest_lag = 0;
    std::int64_t m_window_lowest = 0;
    std::uint64_t m_window_start_100ns = 0;
};

struct PacketSpan {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    bool operator==(const PacketSpan&) const = default;
};

// endMs = anchor position + (packet position − anchor counter in 100 ns, 0 if negative) / 10,000;
// startMs = endMs − the packet's duration; double precision, truncated, saturating at 0 and at
// the largest u64.
PacketSpan packet_span(const ClockAnchor& anchor, std::uint64_t device_position_100ns, std::uint64_t frames,
                       std::uint32_t sample_rate);

// Converts a double to u64 by truncation, NaN and negatives to 0, beyond range to the maximum.
std::uint64_t saturating_u64(double value);

// The gap rules of one source's device stream across packets.
class PacketTimeline {
public:
    explicit PacketTimeline(AudioSource source);

    // After a successful open: the next packet starts a new stream life.
    void restart() { m_have_prev = false; }

    // The gap this packet leaves on the device stream, if any: "timestamp_error" over a flagged
    // packet, else "device_position_jump" when it starts more than 25 ms after the previous end.
    // Remembers the packet's end.
    std::optional<SignalGap> place(const PacketSpan& span, bool timestamp_error);

    // An open that failed after packets had arrived: 1000 ms of "device_reconnect" after the last
    // packet's end (the same interval on every further failure).
    std::optional<SignalGap> reconnect_gap() const;

private:
    std::string_view m_track;
    bool m_have_prev = false;
    std::uint64_t m_prev_end_ms = 0;
};

}  // namespace quarn::audio
