#pragma once
// Everything a capture thread does with one device packet, without the device: timeline
// placement and device-stream gaps, the raw track in its declared layout, the mono 48 kHz block
// with its level, and then either the block for the echo queues or the 16 kHz frames.
// Results go to a SourceSink; nothing here takes a lock or allocates once the scratch buffers
// have grown to the largest packet.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/framer.h"
#include "audio/pcm_convert.h"
#include "audio/resampler.h"
#include "audio/signal_types.h"
#include "audio/timeline.h"

namespace quarn::audio {

struct DevicePacket {
    std::span<const std::byte> data;  // interleaved in the device format; may be empty when silent
    std::uint64_t frames = 0;
    std::uint64_t device_position_100ns = 0;
    bool silent = false;           // the device says: read as zeros of the full length
    bool timestamp_error = false;  // the device says: its position is unreliable
};

class SourceSink : public FrameSink {
public:
    // Raw-track samples, 48 kHz in the source's declared channel count, to append at start_ms
    // (an empty block still pads the track up to start_ms).
    virtual void raw(std::uint64_t start_ms, std::span<const std::int16_t> interleaved) = 0;
    // Peak of the packet's mono block, 0 for an empty one.
    virtual void level(float peak) = 0;
    // With the echo gate: the mono 48 kHz block and its position (timeline ms × 48) for the
    // source's echo queue.
    virtual void echo_block(std::int64_t position, std::span<const float> mono_48k) = 0;
};

enum class SignalRoute {
    Frames,     // 16 kHz frames come from this path
    EchoQueue,  // the echo gate makes the frames; this path only feeds its queue
};

struct SourcePathOptions {
    AudioSource source = AudioSource::Mic;
    SignalRoute route = SignalRoute::Frames;
    bool raw_track = false;  // whether a raw writer takes the raw samples
};

class SourceSignalPath {
public:
    explicit SourceSignalPath(SourcePathOptions options);

    // A stream was (re)opened: fresh resamplers for its format, a reset framer, a new anchor and
    // a new stream life on the timeline. The new life never starts before the audio the earlier
    // ones delivered: packets may run a little ahead of the clock (a late first packet that the
    // rest catch up on), and a resume must not send frames older than the last one sent.
    void restart(const DeviceFormat& format, const ClockAnchor& anchor);

    // The gap to record when reopening fails, if packets had arrived.
    std::optional<SignalGap> reconnect_gap() const { return m_timeline.reconnect_gap(); }

    void process(const DevicePacket& packet, SourceSink& sink);

    // Shutdown: the last, zero-padded frame of the 16 kHz stream.
    void finish(SourceSink& sink);

private:
    void write_raw(std::uint64_t start_ms, SourceSink& sink);

    SourcePathOptions m_options;
    std::uint16_t m_raw_channels;
    DeviceFormat m_format;
    ClockAnchor m_anchor;
    std::uint64_t m_delivered_end_ms = 0;  // where the audio of every earlier packet ends
    PacketTimeline m_timeline;
    LinearResampler m_to_timeline;  // device rate → 48 kHz, mono
    LinearResampler m_to_frames;    // 48 kHz → 16 kHz
    std::array<LinearResampler, 2> m_raw_resamplers;  // device rate → 48 kHz, per raw channel
    PcmFramer m_framer;

    std::vector<float> m_device;
    std::vector<float> m_mono;
    std::vector<float> m_mono_48k;
    std::vector<float> m_raw_remixed;
    std::vector<float> m_raw_channel;
    std::vector<float> m_raw_channel_48k;
    std::vector<float> m_raw_48k;
    std::vector<std::int16_t> m_raw_pcm;
    std::vector<float> m_16k;
};

}  // namespace quarn::audio
