/*
 * Runs one source's capture loop. It keeps a device stream open, reads its packets through the
 * SourceSignalPath into an EngineSourceSink, and reopens the device whenever the stream is lost,
 * the open fails or the shared generation moves on. Each opened stream gets a fresh PacketClock
 * and a restarted path, and the sink is told the generation it belongs to. When the loop ends, the
 * path is finished into the sink, the sink is flushed and the tracks are finished.
 */
#include <fmt/format.h>

#include "audio/capture_device.h"
#include "audio/capture_sinks.h"
#include "audio/capture_threads.h"
#include "audio/timeline.h"

namespace quarn::audio {

namespace {

using namespace std::chrono_literals;

constexpr auto kPacketWait = 200ms;
constexpr auto kReopenDelay = 1000ms;

// One stream life: the open stream, the generation it was opened in and its clock.
struct OpenStream {
    std::unique_ptr<platform::CaptureStream> stream;
    std::uint32_t generation = 0;
    PacketClock clock{0};
};

// Reads every ready packet through the path; false when the stream is lost.
bool drain_packets(OpenStream& open, SourceSignalPath& path, SourceSink& sink) {
    platform::CaptureStream& stream = *open.stream;
    for (;;) {
        auto next = stream.next_packet();
        if (!next) return false;
        if (!*next) return true;
        const platform::CapturePacket& packet = **next;
        if (packet.lost) {
            open.clock.skip(packet.frames);
            continue;
        }
        const auto end = open.clock.end_100ns(steady_clock_position_100ns(packet.arrival), packet.frames);
        const DevicePacket device{std::as_bytes(packet.samples), packet.frames, end, packet.silent,
                                  packet.timestamp_error};
        path.process(device, sink);
    }
}

}  // namespace

void capture_thread(std::shared_ptr<CaptureEngineState> state, std::shared_ptr<WavTrackWriter> frames_track,
                    std::shared_ptr<WavTrackWriter> raw_track, AudioSource source) {
    const bool echo_gate = state->echo_gate != nullptr;
    // With the echo gate the gate thread owns the 16 kHz track, whatever this thread was handed.
    if (echo_gate) frames_track.reset();
    SourceSignalPath path({source, echo_gate ? SignalRoute::EchoQueue : SignalRoute::Frames, raw_track != nullptr});
    EngineSourceSink sink(*state, source, frames_track, raw_track);
    const auto& requested = source == AudioSource::Mic ? state->options.mic_device_id : state->options.system_device_id;
    OpenStream open;

    while (state->wait_while_paused()) {
        // A device change bumps the shared generation, which makes every capture thread reopen its
        // stream on its next pass.
        if (state->device_changes->take()) state->generation.fetch_add(1);
        const std::uint32_t generation = state->generation.load();
        if (open.stream && open.generation != generation) open.stream.reset();
        if (!open.stream) {
            // raw_mic is passed for both sources; open_capture_device applies it only to the
            // microphone.
            auto opened = open_capture_device(*state->backend, requested, source, state->options.raw_mic);
            if (!opened) {
                // A failed reopen records the gap the path reports, logs it and waits a second
                // before the next attempt.
                if (auto gap = path.reconnect_gap()) state->record_gap(gap->track, gap->start_ms, gap->end_ms, gap->reason);
                state->send(engine_event::Log{
                    fmt::format("{} stream unavailable, retrying: {}", source_debug_text(source), opened.error())});
                state->sleep_unless_stopped(kReopenDelay);
                continue;
            }
            const auto& info = opened->stream->info();
            path.restart(DeviceFormat{DeviceSampleFormat::F32, info.sample_rate, info.channels},
                         state->clock_anchor_now());
            state->store_device(source, std::move(opened->device));
            sink.set_generation(generation);
            open = {std::move(opened->stream), generation, PacketClock(info.sample_rate)};
            state->send(engine_event::Log{
                fmt::format("{} stream opened (generation {})", source_debug_text(source), generation)});
        }
        // A wait error drops the stream; a wait with nothing ready just loops back to check pause
        // and generation.
        auto ready = open.stream->wait(kPacketWait);
        // A lost stream never comes back on this server: open the device again on the next pass.
        if (!ready || (*ready && !drain_packets(open, path, sink))) open.stream.reset();
    }

    path.finish(sink);
    sink.flush();
    if (frames_track) (void)frames_track->finish();
    if (raw_track) (void)raw_track->finish();
}

}  // namespace quarn::audio
