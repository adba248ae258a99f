/*
 * Places device packets on the timeline in milliseconds and decides the device-stream gaps.
 * PacketClock counts frames from the first packet's arrival. After each one-second window it moves
 * its base forward when the window's quickest delivery lagged the stream's quickest by 100 ms or
 * more. PacketTimeline remembers the last packet end of one stream life. restart() must follow
 * each open so that a new stream is not compared with the old stream's end.
 */
#include "audio/timeline.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarn::audio {

namespace {

// A start up to 25 ms past the previous end is no gap: with a previous end of 1000, a start of
// 1025 gives none and 1026 gives 1000..1026.
constexpr std::uint64_t kPositionJumpToleranceMs = 25;
constexpr std::uint64_t kReconnectGapMs = 1000;

std::optional<SignalGap> gap_if_nonempty(std::string_view track, std::uint64_t start, std::uint64_t end,
                                         std::string_view reason) {
    if (end <= start) return std::nullopt;
    return SignalGap{track, start, end, reason};
}

}  // namespace

std::uint64_t saturating_u64(double value) {
    // Written negated so that NaN fails the test too and maps to 0.
    if (!(value > 0)) return 0;
    // 2^64 is the first double beyond the range.
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

ClockAnchor steady_clock_anchor(std::chrono::steady_clock::time_point now, std::uint64_t position_ms) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    return {1'000'000'000, static_cast<std::uint64_t>(std::max<std::int64_t>(ns, 0)), position_ms};
}

std::uint64_t steady_clock_position_100ns(std::chrono::steady_clock::time_point at) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    return static_cast<std::uint64_t>(std::max<std::int64_t>(ns, 0)) / 100;
}

PacketSpan packet_span(const ClockAnchor& anchor, std::uint64_t device_position_100ns, std::uint64_t frames,
                       std::uint32_t sample_rate) {
    const double anchor_100ns = static_cast<double>(anchor.counter) * 10'000'000.0 / static_cast<double>(anchor.frequency);
    double since = static_cast<double>(device_position_100ns) - anchor_100ns;
    if (!(since > 0)) since = 0;
    // There are 10,000 units of 100 ns per ms. With the anchor at 500 ms, a packet 2,000,000 units
    // later ends at 700, and 480 frames at 48 kHz last 10 ms, so the span is 690..700.
    const std::uint64_t end = saturating_u64(static_cast<double>(anchor.position_ms) + since / 10'000.0);
    const std::uint64_t duration =
        saturating_u64(static_cast<double>(frames) / static_cast<double>(sample_rate) * 1000.0);
    return {end > duration ? end - duration : 0, end};
}

std::uint64_t PacketClock::counted_end() const {
    if (m_sample_rate == 0) return m_base_100ns;
    // 960 frames at 48 kHz add 960 × 10^7 / 48,000 = 200,000 units (20 ms), and a zero rate leaves
    // the base as it is.
    return m_base_100ns + m_frames * 10'000'000 / m_sample_rate;
}

void PacketClock::skip(std::uint64_t frames) {
    // Frames lost before the first packet are dropped, since that packet resets the count.
    if (m_started) m_frames += frames;
}

std::uint64_t PacketClock::end_100ns(std::uint64_t arrival_100ns, std::uint64_t frames) {
    if (!m_started) {
        m_started = true;
        m_base_100ns = arrival_100ns;
        m_frames = 0;
        m_window_start_100ns = arrival_100ns;
        return arrival_100ns;
    }
    // The unsigned difference is read as signed, so an arrival before the window start never
    // closes the window.
    if (static_cast<std::int64_t>(arrival_100ns - m_window_start_100ns) >= kWindow100ns) {
        // A whole window delivered late: that much audio never came, so the stream continues
        // where the wall clock stands, and the jump shows as a gap before this packet.
        const std::int64_t behind = m_window_lowest - m_lowest_lag;
        // For example, with a stream lowest lag of 0 and a window lowest of 1,500,000 (150 ms),
        // the base jumps 150 ms past the counted end and the frame count restarts; a lag under 100
        // ms moves nothing.
        if (behind >= kBehindLimit100ns) {
            m_base_100ns = counted_end() + static_cast<std::uint64_t>(behind);
            m_frames = 0;
        }
        m_window_start_100ns = arrival_100ns;
        // Reset to the maximum so the next packet sets the new window's lowest.
        m_window_lowest = std::numeric_limits<std::int64_t>::max();
    }
    m_frames += frames;
    const std::uint64_t end = counted_end();
    const auto lag = static_cast<std::int64_t>(arrival_100ns - end);
    m_lowest_lag = std::min(m_lowest_lag, lag);
    m_window_lowest = std::min(m_window_lowest, lag);
    return end;
}

PacketTimeline::PacketTimeline(AudioSource source) : m_track(device_stream_track(source)) {}

std::optional<SignalGap> PacketTimeline::place(const PacketSpan& span, bool timestamp_error) {
    std::optional<SignalGap> gap;
    if (timestamp_error) {
        gap = gap_if_nonempty(m_track, span.start_ms, span.end_ms, kGapTimestampError);
    } else if (m_have_prev && span.start_ms > m_prev_end_ms &&
               span.start_ms - m_prev_end_ms > kPositionJumpToleranceMs) {
        gap = gap_if_nonempty(m_track, m_prev_end_ms, span.start_ms, kGapDevicePositionJump);
    }
    // Stored even when this span ends before the previous end, so the next comparison uses this
    // packet.
    m_prev_end_ms = span.end_ms;
    m_have_prev = true;
    return gap;
}

std::optional<SignalGap> PacketTimeline::reconnect_gap() const {
    if (!m_have_prev) return std::nullopt;
    return SignalGap{m_track, m_prev_end_ms, m_prev_end_ms + kReconnectGapMs, kGapDeviceReconnect};
}

}  // namespace quarn::audio
