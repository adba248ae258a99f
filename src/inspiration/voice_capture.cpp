// The voice memo's capture: the slot, the capture thread that owns the input stream and ticks
// the level events, and the data callback that mixes, resamples and writes each block.

#include "inspiration/voice_capture.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <optional>
#include <thread>

#include "audio/tracks.h"
#include "core/clock.h"
#include "core/random.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/thread.h"
#include "inspiration/resampler.h"
#include "logging/logging.h"
#include "platform/audio_input.h"
#include "shell/shell.h"
#include "storage/storage.h"

namespace quarn::inspiration {
namespace {

constexpr std::string_view kLog = "inspiration_voice";
constexpr auto kTick = std::chrono::milliseconds(100);

// Converts 16 kHz samples to milliseconds, truncating: 24000 samples give 1500, and 15 samples
// give 0.
std::uint64_t ms_of(std::uint64_t samples) { return samples * 1000 / 16000; }

}  // namespace

// What the capture thread, the data callback and the commands share about one memo.
struct CaptureShared {
    // Set false only under wake_mutex, so the capture thread's predicate check cannot miss the
    // change between its test and its wait.
    std::atomic<bool> running{true};
    std::atomic<std::uint64_t> elapsed_ms{0};
    // Levels are float bits kept in uint32 atomics. The callback overwrites level_cell on every
    // block, and each tick copies it here, so snapshots and level events see one value per tick.
    std::atomic<std::uint32_t> level_bits{0};   // the capture's level, set at each tick
    std::atomic<std::uint32_t> level_cell{0};   // the latest block's level
    // Counts only appended samples, so elapsed time and the next append position skip over dropped
    // blocks.
    std::atomic<std::uint64_t> written{0};      // 16 kHz samples in the file

    std::mutex state_mutex;
    std::string state = "recording";

    // Wakes the capture thread's tick wait when running goes false.
    std::mutex wake_mutex;
    std::condition_variable wake;

    // The thread's one result: the duration in milliseconds or an error text.
    std::mutex done_mutex;
    std::condition_variable done_cv;
    // The first send wins; later results are ignored.
    std::optional<Result<std::uint64_t>> done;
    // Lets only one of stop and cancel wait for the result.
    bool receiver_taken = false;

    void set_state(std::string text) {
        std::lock_guard lock(state_mutex);
        state = std::move(text);
    }
    void stop_running() {
        {
            std::lock_guard lock(wake_mutex);
            running = false;
        }
        wake.notify_all();
    }
    void send(Result<std::uint64_t> result) {
        {
            std::lock_guard lock(done_mutex);
            if (!done) done = std::move(result);
        }
        done_cv.notify_all();
    }
    // False when the receiver was taken already.
    bool take_receiver() {
        std::lock_guard lock(done_mutex);
        return !std::exchange(receiver_taken, true);
    }
    // Waits at most kVoiceStopWait; none means the thread had not sent a result by then.
    std::optional<Result<std::uint64_t>> wait_result() {
        std::unique_lock lock(done_mutex);
        core::wait_for(done_cv, lock, kVoiceStopWait, [&] { return done.has_value(); });
        return done;
    }
};

class VoiceCapture {
public:
    VoiceCapture(std::string id, fs::path folder) : id(std::move(id)), folder(std::move(folder)) {}
    // Joining waits for the thread to finish the file.
    ~VoiceCapture() {
        shared->stop_running();
        if (thread.joinable()) thread.join();
    }

    Json snapshot() const {
        std::string state;
        {
            std::lock_guard lock(shared->state_mutex);
            state = shared->state;
        }
        host::Json out;
        out["state"] = state;
        out["captureId"] = id;
        out["elapsedMs"] = shared->elapsed_ms.load();
        out["level"] = double(std::bit_cast<float>(shared->level_bits.load()));
        return out;
    }

    const std::string id;
    const fs::path folder;
    // The capture job and the data callback hold their own references to the shared state.
    std::shared_ptr<CaptureShared> shared = std::make_shared<CaptureShared>();
    std::thread thread;
};

// Values are clamped to [-1, 1] and scaled by 32767, truncating toward zero: 0.5 gives 16383 and
// -1.0 gives -32767, so -32768 is never produced.
std::vector<std::int16_t> to_pcm16(std::span<const float> values) {
    std::vector<std::int16_t> out;
    out.reserve(values.size());
    for (float x : values) {
        const double scaled = std::clamp(double(std::clamp(x, -1.0f, 1.0f)) * 32767.0, -32768.0, 32767.0);
        out.push_back(std::int16_t(std::trunc(scaled)));
    }
    return out;
}

// RMS of the block, capped at 1. A block of constant 0.5 gives 0.5, and an empty block gives 0.
float block_level(std::span<const float> values) {
    if (values.empty()) return 0;
    double sum = 0;
    for (float x : values) sum += double(x) * double(x);
    return float(std::min(1.0, std::sqrt(sum / double(values.size()))));
}

namespace {

// Everything the data callback needs; it runs on the input facility's thread.
struct BlockWriter {
    std::shared_ptr<audio::WavTrackWriter> writer;
    std::shared_ptr<CaptureShared> shared;
    std::shared_ptr<Resampler16k> resampler;
    std::size_t channels = 1;

    // The level comes from the resampled block. The position is taken from written before the
    // append.
    void write(std::span<const float> values) const {
        if (values.empty()) return;
        shared->level_cell = std::bit_cast<std::uint32_t>(block_level(values));
        const std::vector<std::int16_t> pcm = to_pcm16(values);
        const std::uint64_t position = ms_of(shared->written.load());
        // A failed append leaves written unchanged, so the next block is written at the same
        // position.
        if (writer->append(position, pcm)) {
            shared->written += pcm.size();
        } else {
            logging::warn(kLog, "Inspiration memo append failed at {}ms, samples dropped", position);
        }
    }

    template <typename Sample>
    void on_block(std::span<const Sample> block) const {
        std::vector<float> mono;
        mono.reserve(block.size() / channels + 1);
        for (std::size_t at = 0; at < block.size(); at += channels) {
            float sum = 0;
            const std::size_t end = std::min(block.size(), at + channels);
            for (std::size_t i = at; i < end; ++i) {
                if constexpr (std::is_same_v<Sample, float>) sum += block[i];
                else if constexpr (std::is_same_v<Sample, std::int16_t>) sum += float(block[i]) / 32768.0f;
                else sum += (float(block[i]) - 32768.0f) / 32768.0f;
            }
            mono.push_back(sum / float(channels));
        }
        write(resampler->process(mono));
    }
};

struct CaptureJob {
    host::AppHandle app;
    std::shared_ptr<platform::InputDevice> device;
    platform::InputConfig config;
    std::shared_ptr<audio::WavTrackWriter> writer;
    std::shared_ptr<CaptureShared> shared;
};

void emit_error(const CaptureJob& job, const std::string& message) {
    host::Json payload;
    payload["type"] = "error";
    payload["message"] = message;
    job.app.emit(kVoiceEvent, payload);
}

// The writer's finish result is ignored here. The error goes out as an event and as the thread's
// result, so a waiting stop returns this text.
void fail_capture(const CaptureJob& job, const std::string& text, bool log) {
    if (log) logging::error(kLog, "inspiration voice capture failed: {}", text);
    job.shared->set_state("idle");
    emit_error(job, text);
    (void)job.writer->finish();
    job.shared->send(fail(text));
}

void capture_thread(const CaptureJob& job) {
    // An unsupported format fails before any stream is built.
    if (job.config.sample_type == platform::SampleType::other) return fail_capture(job, "不支持的麦克风采样格式", false);
    // channels is at least 1, so the mono average never divides by zero.
    BlockWriter block{job.writer, job.shared, std::make_shared<Resampler16k>(job.config.sample_rate),
                      std::max<std::size_t>(1, job.config.channels)};
    // The callback copies block and its shared pointers, so the writer and resampler live as long
    // as the stream.
    auto data = [block](const platform::InputBlock& samples) {
        std::visit([&](auto span) { block.on_block(span); }, samples);
    };
    auto error = [](const std::string& text) { logging::error(kLog, "inspiration voice stream error: {}", text); };
    auto stream = job.device->build_stream(job.config, data, error);
    if (!stream) return fail_capture(job, "创建麦克风输入流失败：" + stream.error(), true);
    if (auto played = (*stream)->play(); !played) {
        stream->reset();
        return fail_capture(job, "启动麦克风输入流失败：" + played.error(), true);
    }
    CaptureShared& shared = *job.shared;
    for (;;) {
        std::unique_lock lock(shared.wake_mutex);
        core::wait_for(shared.wake, lock, kTick, [&] { return !shared.running.load(); });
        if (!shared.running) break;
        // Unlocked before emitting, so stop_running is not held up by the event.
        lock.unlock();
        shared.elapsed_ms = ms_of(shared.written.load());
        shared.level_bits = shared.level_cell.load();
        host::Json payload;
        payload["type"] = "levels";
        payload["level"] = double(std::bit_cast<float>(shared.level_bits.load()));
        payload["elapsedMs"] = shared.elapsed_ms.load();
        job.app.emit(kVoiceEvent, payload);
    }
    // The callbacks have ended once the stream is gone; the filter's tail closes the memo.
    stream->reset();
    // The filter tail is written before the file is closed, so the duration counts it.
    block.write(block.resampler->finish());
    auto frames = job.writer->finish();
    if (!frames) return shared.send(fail(std::move(frames.error())));
    // The duration is taken from the frames that finish reports.
    shared.send(ms_of(*frames));
}

}  // namespace

// Only signals the thread; the VoiceCapture destructor joins it when the last reference goes.
VoiceMemos::~VoiceMemos() { shut_down(); }

// Empties the slot under the lock, so only one of stop, cancel and shut_down gets a given capture.
std::shared_ptr<VoiceCapture> VoiceMemos::take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_capture, nullptr);
}

Result<Json> VoiceMemos::start(const host::AppHandle& app) {
    if (auto live = app.state<shell::LiveSessionControl>(); live && live->is_active())
        return fail("正在录音或实时转写中，请先结束后再记录语音灵感");
    {
        std::lock_guard lock(m_mutex);
        // A second start while recording returns the current capture's state and starts nothing.
        if (m_capture) return m_capture->snapshot();
    }
    auto device = platform::audio_input()->default_input_device();
    if (!device) return fail("未找到默认麦克风输入设备");
    auto config = device->default_config();
    if (!config) return fail("获取麦克风输入配置失败：" + config.error());
    // The "capture-" prefix and audio.wav name are the form check_memo_path accepts when the memo
    // is saved.
    const std::string id = "capture-" + core::new_uuid_v4();
    const fs::path folder = TRY(storage::media_dir(app.paths(), storage::MediaKind::Inspirations)) / id;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(os_error_text(ec));
    // The file is 16 kHz mono 16-bit integer PCM, matching what Resampler16k and to_pcm16 produce.
    auto writer = TRY(audio::WavTrackWriter::create(folder / "audio.wav", {audio::SampleFormat::Int, 16000, 1, 16}));

    auto capture = std::make_shared<VoiceCapture>(id, folder);
    capture->thread = core::spawn_named_thread(
        "quarn-memo-capture", [job = CaptureJob{app, device, *config, writer, capture->shared}] { capture_thread(job); });
    // The exit hook below is registered at most once per VoiceMemos, however many memos are
    // recorded.
    bool guard = false;
    {
        std::lock_guard lock(m_mutex);
        m_capture = capture;
        guard = !std::exchange(m_guarded, true);
    }
    // A memo still recording when the application exits ends with it: the thread holds the handle.
    if (guard)
        if (auto services = app.state<shell::RunningServices>())
            if (auto self = app.state<VoiceMemos>())
                services->keep(std::shared_ptr<void>(nullptr, [weak = std::weak_ptr(self)](void*) {
                    if (auto memos = weak.lock()) memos->shut_down();
                }));
    return capture->snapshot();
}

// The capture is copied under the lock and read outside it, so a snapshot never holds m_mutex.
Json VoiceMemos::state() const {
    std::shared_ptr<VoiceCapture> capture;
    {
        std::lock_guard lock(m_mutex);
        capture = m_capture;
    }
    if (capture) return capture->snapshot();
    host::Json idle;
    idle["state"] = "idle";
    idle["captureId"] = nullptr;
    idle["elapsedMs"] = 0;
    idle["level"] = 0.0;
    return idle;
}

// The slot is emptied first, so a start made while this waits begins a new capture.
Result<Json> VoiceMemos::stop() {
    auto capture = take();
    if (!capture) return fail("no inspiration voice capture");
    capture->shared->set_state("stopping");
    capture->shared->stop_running();
    if (!capture->shared->take_receiver()) return fail("inspiration voice capture already stopped");
    auto result = capture->shared->wait_result();
    // A timeout leaves the thread running; its result is then dropped.
    if (!result) return fail("等待录音结束超时");
    if (!*result) return fail(std::move(result->error()));
    host::Json out;
    // This path is what save_inspiration later takes as "pendingAudioPath".
    out["audioPath"] = core::to_utf8_lossy((capture->folder / "audio.wav").native());
    out["durationMs"] = **result;
    return out;
}

// Waits for the thread's result so the writer is finished before the folder and its partial memo
// are removed. The folder is removed even after a timeout.
void VoiceMemos::cancel() {
    auto capture = take();
    if (!capture) return;
    capture->shared->set_state("stopping");
    capture->shared->stop_running();
    if (capture->shared->take_receiver()) (void)capture->shared->wait_result();
    std::error_code ignored;
    fs::remove_all(capture->folder, ignored);
}

// Signals the thread and returns at once, without waiting.
void VoiceMemos::shut_down() {
    auto capture = take();
    if (capture) capture->shared->stop_running();
}

void register_voice_commands(shell::Registry& registry) {
    registry.provide_state<VoiceMemos>([](const host::AppHandle&) { return std::make_shared<VoiceMemos>(); });
    auto memos = [](const shell::Invocation& call) -> Result<std::shared_ptr<VoiceMemos>> {
        if (auto found = call.app().state<VoiceMemos>()) return found;
        return fail(shell::Invocation::not_available_text(VoiceMemos::kStateName));
    };
    registry.bind("inspiration_voice_start", [memos](shell::Invocation& call) -> Result<Json> {
        return TRY(memos(call))->start(call.app());
    });
    registry.bind("inspiration_voice_state", [memos](shell::Invocation& call) -> Result<Json> {
        return TRY(memos(call))->state();
    });
    // Stop and cancel are deferred onto the blocking pool because each may wait up to
    // kVoiceStopWait.
    registry.bind_deferred("inspiration_voice_stop", [memos](shell::Invocation call, shell::Completion done) {
        auto slot = memos(call);
        if (!slot) return done(fail(std::move(slot.error())));
        call.app().runtime().spawn_blocking([slot = *slot, done = std::move(done)] { done(slot->stop()); });
    });
    registry.bind_deferred("inspiration_voice_cancel", [memos](shell::Invocation call, shell::Completion done) {
        auto slot = memos(call);
        if (!slot) return done(fail(std::move(slot.error())));
        call.app().runtime().spawn_blocking([slot = *slot, done = std::move(done)] {
            slot->cancel();
            // Cancel always completes with null, whether or not a capture existed.
            done(nullptr);
        });
    });
}

}  // namespace quarn::inspiration
