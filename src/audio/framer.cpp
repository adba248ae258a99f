/*
 * Packs resampled float blocks into fixed frames of 16-bit little-endian PCM, timed from the first
 * block's position after each reset. Each push compares the block's position with the samples
 * already framed. When at least one frame is missing, it reports a capture gap and zero-fills it,
 * then appends the block. finish pads the last partial frame.
 */
#include "audio/framer.h"

#include <algorithm>
#include <cstdint>

#include "audio/pcm_convert.h"

namespace quarn::audio {

PcmFramer::PcmFramer(AudioSource source) : m_gap_track(processed_stream_track(source)) {}

void PcmFramer::reset() {
    m_started = false;
    m_origin_ms = 0;
    m_frame_count = 0;
    m_pending_len = 0;
}

void PcmFramer::push(std::span<const float> samples, std::uint64_t position_ms, FrameSink& sink) {
    std::int64_t expected = 0;
    if (!m_started) {
        m_started = true;
        m_origin_ms = position_ms;
    } else {
        // Clamped only so that an absurd device position cannot overflow the index.
        const std::uint64_t since = position_ms > m_origin_ms ? position_ms - m_origin_ms : 0;
        // Multiplying by 16 turns milliseconds into a sample index: a block 1000 ms after the
        // origin is expected at sample 16000.
        expected = static_cast<std::int64_t>(std::min<std::uint64_t>(since, INT64_MAX / 16) * 16);
    }
    const std::int64_t have = static_cast<std::int64_t>(m_frame_count * kFrameSamples + m_pending_len);
    const std::int64_t hole = expected - have;
    // Holes shorter than one frame, and blocks earlier than expected (a negative hole), are not
    // filled; their samples simply follow what is already held.
    if (hole >= static_cast<std::int64_t>(kFrameSamples)) {
        // Recorded before the frame that carries the first of its silence.
        const std::uint64_t start = m_origin_ms + m_frame_count * kFrameMs;
        sink.gap({m_gap_track, start, start + static_cast<std::uint64_t>(hole) * 1000 / kFrameRate, kGapCaptureGap});
        append_zeros(static_cast<std::uint64_t>(hole), sink);
    }
    while (!samples.empty()) {
        const std::size_t take = std::min(samples.size(), kFrameSamples - m_pending_len);
        to_pcm16(samples.first(take), m_pending.data() + m_pending_len);
        m_pending_len += take;
        samples = samples.subspan(take);
        if (m_pending_len == kFrameSamples) emit(sink);
    }
}

void PcmFramer::finish(FrameSink& sink) {
    if (m_pending_len == 0) return;
    append_zeros(kFrameSamples - m_pending_len, sink);
}

void PcmFramer::append_zeros(std::uint64_t count, FrameSink& sink) {
    while (count > 0) {
        const std::size_t take = std::min<std::uint64_t>(count, kFrameSamples - m_pending_len);
        std::fill_n(m_pending.begin() + static_cast<std::ptrdiff_t>(m_pending_len), take, std::int16_t{0});
        m_pending_len += take;
        count -= take;
        if (m_pending_len == kFrameSamples) emit(sink);
    }
}

void PcmFramer::emit(FrameSink& sink) {
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
        const auto bits = static_cast<std::uint16_t>(m_pending[i]);
        m_frame.pcm[2 * i] = static_cast<std::uint8_t>(bits & 0xff);
        m_frame.pcm[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
    // Frame times come from the origin and the frame count, not from block positions; the gap
    // filling in push is what keeps the two in step.
    m_frame.position_ms = m_origin_ms + m_frame_count * kFrameMs;
    ++m_frame_count;
    m_pending_len = 0;
    sink.frame(m_frame);
}

}  // namespace quarn::audio
