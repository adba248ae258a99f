// One hour of 48 kHz audio through the capture signal path (conversion, resampling, framing and
// track writes) and through the echo-gate configuration, against sox resampling the same file.

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/echo_gate_queues.h"
#include "audio/echo_gate_stage.h"
#include "audio/signal_source_path.h"
#include "audio/tracks.h"
#include "harness/harness.h"

namespace {

namespace fs = std::filesystem;
using namespace quarn::audio;
using quarn::bench::ScratchDir;

constexpr double kAudioSeconds = 3600;
constexpr std::size_t kPacketFrames = 480;  // 10 ms device packets

struct Inputs {
    ScratchDir folder;
    ScratchDir tracks_folder;
    fs::path tracks;  // where the tracks are written: tmpfs when there is one
    fs::path stereo;  // 48 kHz stereo 16-bit, one hour
    fs::path mono;    // 48 kHz mono 16-bit, one hour
};

std::optional<Inputs> g_inputs;
double g_path_stereo = 0, g_path_stereo_no_disk = 0, g_path_mono = 0, g_echo = 0, g_sox_stereo = 0, g_sox_mono = 0;

// Runs a program without a shell; -1 when it fails to start or does not exit cleanly.
int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ten seconds of pink noise repeated to an hour: sox writes the inputs once per run.
bool make_inputs() {
    auto folder = ScratchDir::make("quarn-audio-bench");
    // The track writer syncs to disk every 128 KiB, which is nothing at capture speed but would
    // make this a disk benchmark; on tmpfs the sync costs nothing and the path is what is measured.
    auto tracks = ScratchDir::make("quarn-audio-bench", quarn::bench::memory_folder());
    if (!folder || !tracks) return false;
    const fs::path inputs = folder->path();
    Inputs in{std::move(*folder), std::move(*tracks), {}, inputs / "stereo.wav", inputs / "mono.wav"};
    in.tracks = in.tracks_folder.path();
    const auto piece = (inputs / "piece.wav").string();
    const std::string repeats = std::to_string(static_cast<int>(kAudioSeconds / 10) - 1);
    if (run({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", piece, "synth", "10", "pinknoise", "vol", "0.3"}) != 0 ||
        run({"sox", piece, in.stereo.string(), "repeat", repeats}) != 0 ||
        run({"sox", in.stereo.string(), in.mono.string(), "remix", "1"}) != 0)
        return false;
    g_inputs = std::move(in);
    return true;
}

// Streams a 16-bit WAV's data in device packets.
class WavPackets {
public:
    WavPackets(const fs::path& file, std::uint16_t channels) : m_in(file, std::ios::binary), m_channels(channels) {
        std::vector<char> head(4096);
        m_in.read(head.data(), static_cast<std::streamsize>(head.size()));
        const std::string_view text(head.data(), static_cast<std::size_t>(m_in.gcount()));
        const auto at = text.find("data");
        m_in.clear();
        m_in.seekg(static_cast<std::streamoff>(at == std::string_view::npos ? 44 : at + 8));
        m_buffer.resize(kPacketFrames * channels * 2);
    }
    // The next packet's bytes, empty at the end.
    std::span<const std::byte> next() {
        m_in.read(reinterpret_cast<char*>(m_buffer.data()), static_cast<std::streamsize>(m_buffer.size()));
        const auto got = static_cast<std::size_t>(m_in.gcount()) / (2 * m_channels) * (2 * m_channels);
        return std::span(m_buffer).first(got);
    }

private:
    std::ifstream m_in;
    std::uint16_t m_channels;
    std::vector<std::byte> m_buffer;
};

// A WAV track written through the track writer, as the capture engine writes it.
class TrackFile {
public:
    TrackFile(const fs::path& path, std::uint32_t rate, std::uint16_t channels)
        : m_writer(WavTrackWriter::create(path, {SampleFormat::Int, rate, channels, 16}).value_or(nullptr)) {}
    ~TrackFile() {
        if (m_writer) (void)m_writer->finish();
    }
    void append(std::uint64_t position_ms, std::span<const std::int16_t> samples) {
        if (m_writer) (void)m_writer->append(position_ms, samples);
    }
    bool ok() const { return m_writer != nullptr; }

private:
    std::shared_ptr<WavTrackWriter> m_writer;
};

class TrackSink : public SourceSink {
public:
    TrackSink(TrackFile* raw, TrackFile* frames, EchoQueues* queues, AudioSource source)
        : m_raw(raw), m_frames(frames), m_queues(queues), m_source(source) {}
    void gap(const SignalGap&) override {}
    void frame(const PcmFrame& frame) override {
        if (m_frames) m_frames->append(frame.position_ms, frame_samples(frame));
    }
    void raw(std::uint64_t start_ms, std::span<const std::int16_t> samples) override {
        if (m_raw) m_raw->append(start_ms, samples);
    }
    void level(float peak) override { benchmark::DoNotOptimize(peak); }
    void echo_block(std::int64_t position, std::span<const float> mono) override {
        if (m_source == AudioSource::Mic) m_queues->push_near(position, mono, 0);
        else m_queues->push_far(position, mono, 0);
    }

private:
    TrackFile* m_raw;
    TrackFile* m_frames;
    EchoQueues* m_queues;
    AudioSource m_source;
};

// Keeps tmpfs from holding more than one run's tracks.
void remove_tracks() {
    if (!g_inputs) return;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(g_inputs->tracks, ignored)) fs::remove(entry.path(), ignored);
}

// Times each iteration's body and reports audio seconds per wall second as x_realtime.
class RealTime {
public:
    explicit RealTime(double& result) : m_result(result) {}
    template <typename Body>
    void measure(benchmark::State& state, Body body) {
        double seconds = 0;
        for (auto _ : state) {
            const quarn::bench::Stopwatch watch;
            body();
            seconds += watch.seconds();
            remove_tracks();
        }
        m_result = kAudioSeconds * static_cast<double>(state.iterations()) / seconds;
        state.counters["x_realtime"] = m_result;
    }

private:
    double& m_result;
};

std::uint64_t packet_end_100ns(std::uint64_t frames_before) { return (frames_before + kPacketFrames) * 10'000'000 / 48'000; }

// Without the echo gate: the raw track (system audio only) and the 16 kHz track with its frames.
void run_source_path(benchmark::State& state, AudioSource source, bool write_tracks, double& result) {
    if (!g_inputs) return state.SkipWithError("sox could not make the input files");
    const bool system = source == AudioSource::System;
    const std::uint16_t channels = system ? 2 : 1;
    RealTime(result).measure(state, [&] {
        WavPackets packets(system ? g_inputs->stereo : g_inputs->mono, channels);
        std::optional<TrackFile> raw, frames;
        if (system && write_tracks) raw.emplace(g_inputs->tracks / "system_raw.wav", 48'000, 2);
        if (write_tracks) frames.emplace(g_inputs->tracks / (system ? "system.wav" : "mic.wav"), 16'000, 1);
        TrackSink sink(raw ? &*raw : nullptr, frames ? &*frames : nullptr, nullptr, source);
        SourceSignalPath path({source, SignalRoute::Frames, system});
        path.restart({DeviceSampleFormat::S16, 48'000, channels}, {});
        std::uint64_t done = 0;
        for (auto data = packets.next(); !data.empty(); data = packets.next(), done += kPacketFrames)
            path.process({data, data.size() / (2 * channels), packet_end_100ns(done), false, false}, sink);
        path.finish(sink);
    });
}

void BM_SourcePathSystemStereo(benchmark::State& state) {
    run_source_path(state, AudioSource::System, true, g_path_stereo);
}
// The same without the 0.8 GB of track writes: what the signal work alone costs.
void BM_SourcePathSystemStereoNoDisk(benchmark::State& state) {
    run_source_path(state, AudioSource::System, false, g_path_stereo_no_disk);
}
void BM_SourcePathMicMono(benchmark::State& state) { run_source_path(state, AudioSource::Mic, true, g_path_mono); }

// With the echo gate: the system audio from the stereo file, the microphone a quarter-level copy
// of it 8 ms later (so every analysis runs the full correlation search); both source paths, the
// queues, the gate and all four tracks.
void BM_EchoGateMode(benchmark::State& state) {
    if (!g_inputs) return state.SkipWithError("sox could not make the input files");
    constexpr std::size_t kDelay = 8 * 48;
    RealTime(g_echo).measure(state, [&] {
        WavPackets packets(g_inputs->stereo, 2);
        TrackFile system_raw(g_inputs->tracks / "system_raw.wav", 48'000, 2);
        TrackFile mic_raw(g_inputs->tracks / "mic_raw.wav", 48'000, 1);
        TrackFile system_16k(g_inputs->tracks / "system.wav", 16'000, 1);
        TrackFile mic_16k(g_inputs->tracks / "mic_processed.wav", 16'000, 1);
        EchoQueues queues;
        EchoGateStage stage;
        GatePass pass;
        TrackSink far_sink(&system_raw, nullptr, &queues, AudioSource::System);
        TrackSink near_sink(&mic_raw, nullptr, &queues, AudioSource::Mic);
        SourceSignalPath far_path({AudioSource::System, SignalRoute::EchoQueue, true});
        SourceSignalPath near_path({AudioSource::Mic, SignalRoute::EchoQueue, true});
        far_path.restart({DeviceSampleFormat::S16, 48'000, 2}, {});
        near_path.restart({DeviceSampleFormat::F32, 48'000, 1}, {});

        struct Frames : FrameSink {
            TrackFile* file;
            explicit Frames(TrackFile* f) : file(f) {}
            void gap(const SignalGap&) override {}
            void frame(const PcmFrame& frame) override { file->append(frame.position_ms, frame_samples(frame)); }
        } mic_frames(&mic_16k), system_frames(&system_16k);

        std::vector<float> echo(kDelay + kPacketFrames, 0.0f);
        std::uint64_t done = 0;
        for (auto data = packets.next(); !data.empty(); data = packets.next(), done += kPacketFrames) {
            const std::size_t frames = data.size() / 4;
            far_path.process({data, frames, packet_end_100ns(done), false, false}, far_sink);
            // The echo: the delayed tail of the previous packets, then this one's mix at a quarter.
            std::memmove(echo.data(), echo.data() + frames, kDelay * sizeof(float));
            for (std::size_t i = 0; i < frames; ++i) {
                std::int16_t lr[2];
                std::memcpy(lr, data.data() + 4 * i, 4);
                echo[kDelay + i] = (lr[0] + lr[1]) / (2 * 32768.0f) * 0.25f;
            }
            const auto near = std::as_bytes(std::span(echo).first(frames));
            near_path.process({near, frames, packet_end_100ns(done), false, false}, near_sink);
            queues.take_pass(pass);
            stage.run(pass, mic_frames, system_frames);
        }
        stage.finish(mic_frames, system_frames);
        state.counters["gate_closed"] = stage.gate().gate_closed() ? 1 : 0;
    });
}

// The reference: `sox in.wav -r 16000 -c 1 out.wav` on the same hour.
void run_sox(benchmark::State& state, bool stereo, double& result) {
    if (!g_inputs) return state.SkipWithError("sox could not make the input files");
    const auto in = (stereo ? g_inputs->stereo : g_inputs->mono).string();
    const auto out = (g_inputs->tracks / "sox_out.wav").string();
    bool failed = false;
    RealTime(result).measure(state, [&] { failed |= run({"sox", in, "-r", "16000", "-c", "1", out}) != 0; });
    if (failed) state.SkipWithError("sox failed");
}

void BM_SoxStereo(benchmark::State& state) { run_sox(state, true, g_sox_stereo); }
void BM_SoxMono(benchmark::State& state) { run_sox(state, false, g_sox_mono); }

BENCHMARK(BM_SourcePathSystemStereo)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SourcePathSystemStereoNoDisk)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoxStereo)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SourcePathMicMono)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoxMono)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EchoGateMode)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!make_inputs()) fmt::print(stderr, "sox could not make the one-hour input files\n");
    const int status = quarn::bench::run_benchmarks(argc, argv, [] {
        const auto line = [](const char* what, double ours, double sox) {
            if (ours > 0 && sox > 0)
                fmt::print("{}: {:.0f}x real time, sox {:.0f}x, ours / sox = {:.2f}\n", what, ours, sox, ours / sox);
        };
        fmt::print("\nOne hour of 48 kHz input per run, tracks written with WavTrackWriter to {}; sox reference: "
                   "sox in.wav -r 16000 -c 1 out.wav\n",
                   g_inputs ? g_inputs->tracks.string() : std::string("-"));
        line("system path, stereo (raw + 16 kHz tracks)", g_path_stereo, g_sox_stereo);
        line("system path, stereo, tracks not written", g_path_stereo_no_disk, g_sox_stereo);
        line("microphone path, mono (16 kHz track)", g_path_mono, g_sox_mono);
        if (g_echo > 0) fmt::print("echo-gate mode, both sources and four tracks: {:.0f}x real time\n", g_echo);
    });
    g_inputs.reset();
    return status;
}
