/*
 * Builds and runs one capture. start probes the requested devices, opens the WAV tracks of the
 * chosen layout, builds the shared CaptureEngineState and spawns the capture, gate and levels
 * threads, which all hold that state. The handle owns the thread list and the writers. finalize
 * stops the state, joins the threads and finishes the writers, and only then writes the manifest
 * and queues End. pause, resume, recv_event and timeline_start forward to the shared state.
 */
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "audio/capture.h"
#include "audio/capture_device.h"
#include "audio/capture_state.h"
#include "audio/capture_threads.h"
#include "audio/echo_gate_runner.h"
#include "core/thread.h"
#include "logging/logging.h"
#include "store/store.h"

namespace quarn::audio {

namespace {

constexpr auto kLevelsPeriod = std::chrono::milliseconds(200);

// Used when the environment names no spawner: a thread that cannot be created surfaces as
// std::system_error, which is turned into an error result carrying the system's text.
Result<std::thread> spawn_os_thread(std::string_view name, std::function<void()> body) {
    try {
        return core::spawn_named_thread(name, std::move(body));
    } catch (const std::system_error& error) {
        return fail(os_error_text(error.code()));
    }
}

// The echo gate decides the layout before the source flags, since it is only on when both sources
// are captured.
TrackLayout layout_for(bool mic, bool system, bool echo_gate) {
    if (echo_gate) return TrackLayout::EchoGate;
    if (mic && system) return TrackLayout::BothSources;
    return mic ? TrackLayout::MicOnly : TrackLayout::SystemOnly;
}

struct TrackFile {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
};

// The files each layout opens, in opening order.
std::vector<TrackFile> layout_files(TrackLayout layout) {
    switch (layout) {
        case TrackLayout::EchoGate:
            return {{"system_raw.wav", 48000, 2}, {"system.wav", 16000, 1}, {"mic_raw.wav", 48000, 1},
                    {"mic_processed.wav", 16000, 1}};
        case TrackLayout::BothSources:
            return {{"system_raw.wav", 48000, 2}, {"system.wav", 16000, 1}, {"mic.wav", 16000, 1}};
        case TrackLayout::MicOnly: return {{"mic.wav", 16000, 1}};
        case TrackLayout::SystemOnly: return {{"system_raw.wav", 48000, 2}, {"system.wav", 16000, 1}};
    }
    return {};
}

// Returns null when the layout opened no such file, e.g. mic.wav under the echo-gate layout; the
// spawn lambdas pass such nulls on as absent tracks.
std::shared_ptr<WavTrackWriter> find_track_writer(const std::vector<std::shared_ptr<WavTrackWriter>>& writers,
                                                  std::string_view file_name) {
    for (const auto& writer : writers)
        if (writer->path().filename() == file_name) return writer;
    return nullptr;
}

std::string probe_summary(const std::optional<ProbeInfo>& probe) {
    if (!probe) return "off";
    return fmt::format("{} [{} Hz, {} ch, {}]", probe->device.name, probe->sample_rate, probe->channels,
                       probe->device.raw_mode ? "raw" : "shared");
}

std::optional<DeviceInfo> device_of(const std::optional<ProbeInfo>& probe) {
    if (!probe) return std::nullopt;
    return probe->device;
}

}  // namespace

// Unset or any other value allows the gate; only the exact text 0 disables it.
bool echo_gate_allowed_by_environment() {
    const char* value = std::getenv("QUARN_AEC");
    return !value || std::string_view(value) != "0";
}

// Sends the two stored peaks every 200 ms until the state stops, mic first and then system;
// relaxed loads suffice because each peak is an independent reading.
void levels_thread(std::shared_ptr<CaptureEngineState> state) {
    // During a pause the last stored peaks keep coming.
    while (state->sleep_unless_stopped(kLevelsPeriod)) {
        state->send(engine_event::Levels{state->levels[0].load(std::memory_order_relaxed),
                                         state->levels[1].load(std::memory_order_relaxed)});
    }
}

CaptureEngine::CaptureEngine(std::shared_ptr<CaptureEngineState> state,
                             std::vector<std::shared_ptr<WavTrackWriter>> writers)
    : m_state(std::move(state)), m_writers(std::move(writers)) {}

Result<std::shared_ptr<CaptureEngine>> CaptureEngine::start(const CaptureOptions& options, bool capture_mic,
                                                            bool capture_system,
                                                            const std::filesystem::path& session_dir,
                                                            CaptureEnvironment environment) {
    if (!capture_mic && !capture_system) return fail("at least one capture source is required");
    // Defaults fill only the members the caller left empty, so tests may replace one and keep the
    // other.
    auto backend = environment.backend ? environment.backend : platform::audio_backend();
    const ThreadSpawner spawn = environment.spawn ? environment.spawn : ThreadSpawner(spawn_os_thread);

    // Listening before the probes, so that no change between probing and capturing is missed.
    auto device_changes = std::make_shared<DeviceChangeFlags>();
    auto watch = backend->watch_devices([device_changes](platform::DeviceChange change) {
        (change == platform::DeviceChange::default_device ? device_changes->default_device_changed
                                                          : device_changes->devices_changed)
            .store(true);
    });

    // The probes run one after the other, mic first, each bounded by probe_limit, so start can
    // wait up to twice that limit; the first failure ends start before any track file is created.
    std::optional<ProbeInfo> mic_probe, system_probe;
    if (capture_mic)
        mic_probe = TRY(probe_device(backend, options.mic_device_id, AudioSource::Mic, options.raw_mic,
                                     environment.probe_limit, spawn));
    if (capture_system)
        system_probe = TRY(probe_device(backend, options.system_device_id, AudioSource::System, false,
                                        environment.probe_limit, spawn));
    logging::info(kCaptureLogModule, "capture probes ok: mic={}, system={}", probe_summary(mic_probe),
                  probe_summary(system_probe));

    // echo_cancellation alone is not enough: the gate also needs both sources.
    const bool echo_gate = capture_mic && capture_system && options.echo_cancellation;
    const TrackLayout layout = layout_for(capture_mic, capture_system, echo_gate);
    auto state = std::make_shared<CaptureEngineState>(backend, options, session_dir, capture_mic, capture_system,
                                                      seed_track_manifest(layout, session_dir, local_store::now_timestamp()));
    state->device_changes = device_changes;
    state->device_watch = std::move(watch);
    if (mic_probe) state->store_device(AudioSource::Mic, mic_probe->device);
    if (system_probe) state->store_device(AudioSource::System, system_probe->device);

    std::vector<std::shared_ptr<WavTrackWriter>> writers;
    for (const TrackFile& file : layout_files(layout)) {
        auto writer = WavTrackWriter::create(session_dir / file.name, WavSpec{SampleFormat::Int, file.rate,
                                                                              file.channels, 16});
        if (!writer) return fail(fmt::format("创建音轨文件 {} 失败：{}", file.name, writer.error()));
        writers.push_back(std::move(*writer));
    }
    logging::info(kCaptureLogModule, "track writers opened: {} file(s) in {}", writers.size(), session_dir.string());

    // The engine gets its own copy of the writer list for finish_writers; the local list is still
    // used below to hand individual tracks to threads.
    std::shared_ptr<CaptureEngine> engine(new CaptureEngine(state, writers));
    auto writer = [&](std::string_view name) { return find_track_writer(writers, name); };
    if (echo_gate)
        state->echo_gate = std::make_unique<EchoGateRunner>(*state, writer("mic_processed.wav"), writer("system.wav"));
    auto spawned = [&]() -> Result<void> {
        // Threads are spawned in the order stop_and_join later joins them: system, mic, gate,
        // levels. With the gate on, the capture threads get no 16 kHz track; the system thread
        // keeps system_raw.wav and the mic thread writes mic_raw.wav, while the runner owns
        // mic_processed.wav and system.wav.
        if (capture_system)
            TRY(engine->spawn_thread(spawn, "quarn-capture-system",
                                     [state, frames = echo_gate ? nullptr : writer("system.wav"),
                                      raw = writer("system_raw.wav")] {
                                         capture_thread(state, frames, raw, AudioSource::System);
                                     }));
        if (capture_mic)
            TRY(engine->spawn_thread(spawn, "quarn-capture-mic",
                                     [state, frames = echo_gate ? nullptr : writer("mic.wav"),
                                      raw = echo_gate ? writer("mic_raw.wav") : nullptr] {
                                         capture_thread(state, frames, raw, AudioSource::Mic);
                                     }));
        if (echo_gate) TRY(engine->spawn_thread(spawn, "quarn-capture-aec", [state] { echo_gate_thread(state); }));
        TRY(engine->spawn_thread(spawn, "quarn-capture-levels", [state] { levels_thread(state); }));
        return {};
    }();
    // m_finalized is set first so that the destructor's finalize does nothing later; this path
    // finishes the writers but writes no manifest and queues no End.
    if (!spawned) {
        // The threads already running hold the shared state: stop them before giving up.
        std::lock_guard finalize(engine->m_finalize_lock);
        engine->m_finalized = true;
        engine->stop_and_join();
        engine->finish_writers();
        return fail(std::move(spawned).error());
    }
    {
        std::lock_guard handles(engine->m_handles_lock);
        logging::info(kCaptureLogModule, "capture threads spawned: {}", engine->m_threads.size());
    }
    // Queued only after every thread is running; capture threads may already have queued Log
    // events before it.
    state->send(engine_event::Started{device_of(mic_probe), device_of(system_probe)});
    return engine;
}

Result<void> CaptureEngine::spawn_thread(const ThreadSpawner& spawn, std::string_view name,
                                         std::function<void()> body) {
    auto thread = spawn(name, std::move(body));
    if (!thread) return fail(fmt::format("启动采集线程 {} 失败：{}", name, thread.error()));
    std::lock_guard handles(m_handles_lock);
    m_threads.push_back(std::move(*thread));
    return {};
}

CaptureEngine::~CaptureEngine() { finalize(); }

std::optional<EngineEvent> CaptureEngine::recv_event(std::chrono::milliseconds limit) {
    return m_state->events.receive(limit);
}

std::chrono::steady_clock::time_point CaptureEngine::timeline_start() const { return m_state->timeline_start(); }

void CaptureEngine::pause() { m_state->pause(); }

void CaptureEngine::resume() { m_state->resume(); }

bool CaptureEngine::is_finished() const { return m_state->finished.load(); }

void CaptureEngine::stop_and_join() {
    m_state->stop();
    // The handles are moved out under the lock and joined without it, so spawn_thread is never
    // held up behind a join.
    std::vector<std::thread> threads;
    {
        std::lock_guard handles(m_handles_lock);
        threads = std::move(m_threads);
        m_threads.clear();
    }
    for (auto& thread : threads)
        if (thread.joinable()) thread.join();
    // The device watch is dropped only after the capture threads, which read the change flags,
    // have ended.
    m_state->device_watch.reset();
}

void CaptureEngine::finish_writers() {
    std::lock_guard writers(m_writers_lock);
    for (const auto& writer : m_writers) (void)writer->finish();
}

void CaptureEngine::finalize() {
    // The lock serialises concurrent calls: a second caller waits until the first has finished and
    // then returns at once.
    std::lock_guard finalize(m_finalize_lock);
    if (m_finalized) return;
    m_finalized = true;
    // Threads are joined before the writers finish, so no thread writes into a finished track, and
    // the manifest comes after both; finished is set before End, so a receiver of End sees it
    // true.
    stop_and_join();
    finish_writers();
    m_state->write_manifest();
    m_state->finished.store(true);
    m_state->send(engine_event::End{});
}

}  // namespace quarn::audio
