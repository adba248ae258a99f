// The job slot: one editing job at a time in the whole process, numbered from 1, with a cancel
// request that reaches the run under way; the progress event; the runtime's status and install.

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "audio_editor/audio_editor.h"
#include "audio_editor/job_slot.h"
#include "core/runtime.h"
#include "local_transcription/download_settings.h"
#include "local_transcription/downloads.h"
#include "platform/paths.h"
#include "stt/stt.h"

namespace quarn::audio_editor {
namespace {

constexpr std::string_view kBusy = "已有音频处理任务在进行中";
constexpr std::string_view kCancelledAnswer = "已取消";

// One for the whole process: every application in it shares the slot.
struct Slot {
    std::atomic<bool> running{false};
    std::atomic<bool> cancel{false};
    std::atomic<std::uint32_t> counter{0};
    std::mutex run_mutex;
    std::shared_ptr<RunWake> run;
};

Slot& slot() {
    static Slot instance;
    return instance;
}

// Frees the slot however the job ends, a panic included.
class SlotRelease {
public:
    ~SlotRelease() { release(); }
    void release() {
        if (!m_released) slot().running.store(false);
        m_released = true;
    }

private:
    bool m_released = false;
};

}  // namespace

bool cancel_requested() { return slot().cancel.load(); }

void attach_run(std::shared_ptr<RunWake> wake) {
    std::lock_guard lock(slot().run_mutex);
    slot().run = std::move(wake);
}

void detach_run() {
    std::lock_guard lock(slot().run_mutex);
    slot().run.reset();
}

void emit_progress(const host::AppHandle& app, std::uint32_t job_id, std::string_view phase,
                   std::optional<std::string_view> detail) {
    Json payload;
    payload["jobId"] = job_id;
    payload["phase"] = phase;
    payload["detail"] = detail ? Json(*detail) : Json(nullptr);
    app.emit(kProgressEvent, payload);
}

void run_exclusive(const host::AppHandle& app, Job job, std::function<void(Result<Json>)> done) {
    if (slot().running.exchange(true)) return done(fail(std::string(kBusy)));
    slot().cancel.store(false);
    const std::uint32_t job_id = slot().counter.fetch_add(1) + 1;
    app.runtime().spawn_blocking([job = std::move(job), done = std::move(done), job_id] {
        SlotRelease release;
        Result<Json> result = job(job_id);
        release.release();
        if (!result && result.error() == kCancelled) result = fail(std::string(kCancelledAnswer));
        done(std::move(result));
    });
}

void cancel_job() {
    if (!slot().running.load()) return;
    slot().cancel.store(true);
    std::lock_guard lock(slot().run_mutex);
    if (slot().run) slot().run->ring();
}

Json runtime_status(const platform::Paths& paths) {
    Json status;
    status["ffmpegAvailable"] = stt::resolve_sidecar(paths, "ffmpeg").has_value();
    return status;
}

Result<void> ensure_runtime_job(const host::AppHandle& app) {
    auto service = TRY(local_transcription::download_service_for(app.paths()));
    return local_transcription::ensure_stt_runtime(
        app.paths(), *service,
        [&app](const local_transcription::DownloadProgress& progress) {
            local_transcription::emit_download_progress(app, progress);
        },
        "editor", "ffmpeg");
}

}  // namespace quarn::audio_editor
