/*
 * Implements the per-packet capture path. The constructor starts with identity 48 kHz resamplers
 * and DeviceFormat's defaults, and restart replaces them for each opened stream. process places
 * the packet on the timeline and reports any gap, then decodes or zero-fills it. It downmixes to
 * mono, resamples that to 48 kHz, writes the raw track if one is wanted, and reports the peak. It
 * then either hands the block to the echo queue or resamples it to 16 kHz for the framer.
 * m_delivered_end_ms keeps the furthest end of delivered audio, so a restart can anchor no earlier
 * than that point.
 */
#include "audio/signal_source_path.h"

#include <algorithm>
#include <cmath>

namespace quarn::audio {

namespace {

// Enough for the 200 ms device buffer of common formats, so steady state never grows a buffer.
constexpr std::size_t kReserveSamples = 48'000 / 5 * 8;

}  // namespace

SourceSignalPath::SourceSignalPath(SourcePathOptions options)
    : m_options(options),
      m_raw_channels(raw_track_channels(options.source)),
      m_timeline(options.source),
      m_to_timeline(kTimelineRate, kTimelineRate),
      m_to_frames(kTimelineRate, kFrameRate),
      m_raw_resamplers{LinearResampler(kTimelineRate, kTimelineRate), LinearResampler(kTimelineRate, kTimelineRate)},
      m_framer(options.source) {
    // Each buffer reserves 48,000 / 5 × 8 = 76,800 samples: 200 ms at 48 kHz for up to 8 channels.
    for (auto* buffer : {&m_device, &m_mono, &m_mono_48k, &m_raw_remixed, &m_raw_channel, &m_raw_channel_48k,
                         &m_raw_48k, &m_16k})
        buffer->reserve(kReserveSamples);
    m_raw_pcm.reserve(kReserveSamples);
}

void SourceSignalPath::restart(const DeviceFormat& format, const ClockAnchor& anchor) {
    m_format = format;
    m_anchor = anchor;
    // Example: with an anchor at 1000 ms and audio delivered to 1040 ms, the new stream starts at
    // 1040.
    m_anchor.position_ms = std::max(anchor.position_ms, m_delivered_end_ms);
    m_timeline.restart();
    m_to_timeline = LinearResampler(format.sample_rate, kTimelineRate);
    m_to_frames = LinearResampler(kTimelineRate, kFrameRate);
    for (auto& resampler : m_raw_resamplers) resampler = LinearResampler(format.sample_rate, kTimelineRate);
    m_framer.reset();
}

void SourceSignalPath::process(const DevicePacket& packet, SourceSink& sink) {
    const PacketSpan span = packet_span(m_anchor, packet.device_position_100ns, packet.frames, m_format.sample_rate);
    // The gap is reported before any of this packet's samples reach the sink.
    if (auto gap = m_timeline.place(span, packet.timestamp_error)) sink.gap(*gap);
    m_delivered_end_ms = std::max(m_delivered_end_ms, span.end_ms);

    if (packet.silent) {
        // A silent packet may carry no bytes, so its full length is filled with zeros instead of
        // decoded.
        m_device.assign(packet.frames * std::max<std::uint16_t>(m_format.channels, 1), 0.0f);
    } else {
        decode_samples(packet.data, m_format, packet.frames, m_device);
    }

    downmix_to_mono(m_device, m_format.channels, m_mono);
    m_to_timeline.process(m_mono, m_mono_48k);
    // The raw track reads m_mono_48k, so it must follow the timeline resampling.
    if (m_options.raw_track) write_raw(span.start_ms, sink);

    float peak = 0.0f;
    // The peak is taken on the mono block at device rate; an empty block leaves it at 0.
    for (float sample : m_mono) peak = std::max(peak, std::fabs(sample));
    sink.level(peak);

    if (m_options.route == SignalRoute::EchoQueue) {
        // 48 samples per ms at 48 kHz: 250 ms gives position 12,000.
        sink.echo_block(static_cast<std::int64_t>(span.start_ms) * 48, m_mono_48k);
        return;
    }
    m_to_frames.process(m_mono_48k, m_16k);
    m_framer.push(m_16k, span.start_ms, sink);
    // The framer closes small overlaps up, so its frames can end after the packet.
    const std::uint64_t framed_end_ms =
        m_framer.origin_ms() + m_framer.frame_count() * kFrameMs + m_framer.pending() * 1000 / kFrameRate;
    m_delivered_end_ms = std::max(m_delivered_end_ms, framed_end_ms);
}

void SourceSignalPath::write_raw(std::uint64_t start_ms, SourceSink& sink) {
    // The raw track is declared 48 kHz with a fixed channel count; the device's own layout and
    // rate are converted, never written as they come.
    if (m_raw_channels == 1) {
        to_pcm16(m_mono_48k, m_raw_pcm);  // the mono block already is this track's content
        sink.raw(start_ms, m_raw_pcm);
        return;
    }
    // A device already at 48 kHz with the track's channel count is converted as it comes.
    if (m_format.sample_rate == kTimelineRate && m_format.channels == m_raw_channels) {
        to_pcm16(m_device, m_raw_pcm);
        sink.raw(start_ms, m_raw_pcm);
        return;
    }
    remix_channels(m_device, m_format.channels, m_raw_channels, m_raw_remixed);
    if (m_format.sample_rate == kTimelineRate) {
        to_pcm16(m_raw_remixed, m_raw_pcm);
        sink.raw(start_ms, m_raw_pcm);
        return;
    }
    // The remixed block is split into channels, each channel is resampled on its own resampler,
    // and the results are interleaved again.
    const std::size_t frames = m_raw_remixed.size() / m_raw_channels;
    for (std::size_t channel = 0; channel < m_raw_channels; ++channel) {
        m_raw_channel.resize(frames);
        for (std::size_t f = 0; f < frames; ++f) m_raw_channel[f] = m_raw_remixed[f * m_raw_channels + channel];
        m_raw_resamplers[channel].process(m_raw_channel, m_raw_channel_48k);
        // Both channels see blocks of the same length, so they yield the same count.
        m_raw_48k.resize(m_raw_channel_48k.size() * m_raw_channels);
        for (std::size_t f = 0; f < m_raw_channel_48k.size(); ++f)
            m_raw_48k[f * m_raw_channels + channel] = m_raw_channel_48k[f];
    }
    to_pcm16(m_raw_48k, m_raw_pcm);
    sink.raw(start_ms, m_raw_pcm);
}

void SourceSignalPath::finish(SourceSink& sink) {
    // The echo-queue route never frames here, so there is nothing to flush for it.
    if (m_options.route == SignalRoute::Frames) m_framer.finish(sink);
}

}  // namespace quarn::audio
