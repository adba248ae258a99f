// Starting, pausing, resuming, changing the mode of and stopping a live session, its two
// watchdogs, and the background stop that waits for capture and the providers' last results
// before the folder is saved.

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "audio/devices.h"
#include "core/async.h"
#include "core/text.h"
#include "host/host.h"
#include "live_translation/session_lifecycle.h"
#include "logging/logging.h"
#include "platform/audio_backend.h"
#include "platform/disk_space.h"
#include "platform/paths.h"
#include "shell/shell.h"
#include "store/store.h"
#include "windows/windows.h"

namespace quarn::live_translation {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kLog = "live_translation";
// poll_until checks its condition at most this often, and shortens its last wait so that it lands
// on the deadline.
constexpr auto kPoll = 50ms;
// Reported by capture_start_tick when the session is still connecting once capture_start_limit has
// passed.
constexpr std::string_view kCaptureStartFailure =
    "启动录音超时：音频设备没有响应。请检查系统声音设置或插拔音频设备后重试。";
// The advice names this system's sound server (PulseAudio, or PipeWire serving its protocol) and
// the desktop's sound settings.
constexpr std::string_view kNoAudioDevice =
    "未检测到可用的{}，无法开始录音。请在系统「设置 → 声音」中启用音频设备后重试。";
// Filled with the error the backend returned for a flow's endpoint listing; check_devices returns
// it before looking for missing devices.
constexpr std::string_view kSoundServerUnanswered =
    "无法读取音频设备：声音服务器没有响应（{}），无法开始录音。请确认 PulseAudio（或 PipeWire）声音服务正在运行后重试。";

// An empty list means the request named no source, which counts as wanting every source:
// has_source then returns true for both "mic" and "system".
bool has_source(const std::vector<std::string>& sources, std::string_view name) {
    return sources.empty() || std::ranges::find(sources, name) != sources.end();
}

// Log label only. Empty or mic-only gives "mic" and system-only gives "system". Both named, or a
// list naming neither (e.g. {"other"}), gives "both".
std::string sources_label(const std::vector<std::string>& sources) {
    if (sources.empty()) return "mic";
    const bool mic = std::ranges::find(sources, "mic") != sources.end();
    const bool system = std::ranges::find(sources, "system") != sources.end();
    if (mic && !system) return "mic";
    if (system && !mic) return "system";
    return "both";
}

// 20s, or 250ms for limits that are not whole seconds.
std::string shown_duration(std::chrono::milliseconds span) {
    // A limit of 1500ms is not whole seconds, so it prints as "1500ms" rather than "1.5s".
    if (span.count() % 1000 == 0) return fmt::format("{}s", span.count() / 1000);
    return fmt::format("{}ms", span.count());
}

// Wall-clock milliseconds since the Unix epoch, clamped to 0 when the clock reads before the
// epoch, so the unsigned cast never wraps.
std::uint64_t unix_ms_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Checks, before any folder or stream exists, that each wanted source has an endpoint: "mic" needs
// a capture endpoint and "system" a render one. It uses the options' backend when one is set, else
// the platform's. A listing error returns at once, while missing devices are gathered so that one
// message names them all, e.g. both names joined when neither flow has a device.
Result<void> check_devices(const StartRequest& request, const LifecycleOptions& options) {
    const auto backend = options.capture.backend ? options.capture.backend : platform::audio_backend();
    const auto snapshot = backend->endpoint_snapshot();
    struct Needed {
        std::string_view source;
        platform::AudioFlow flow;
        std::string_view device;
    };
    std::vector<std::string> missing;
    for (const Needed& needed : {Needed{"mic", platform::AudioFlow::capture, "麦克风"},
                                 Needed{"system", platform::AudioFlow::render, "扬声器/耳机"}}) {
        if (!has_source(request.audio_sources, needed.source)) continue;
        // A sound server that does not answer is not a missing device: say what to look at.
        if (const auto& listed = snapshot.of(needed.flow).endpoints; !listed) {
            logging::warn(kLog, "Live translation start rejected: the sound server did not list the devices: {}",
                          listed.error());
            return fail(fmt::format(kSoundServerUnanswered, listed.error()));
        }
        // An answered listing that yields no devices for this flow counts the device as missing,
        // and the loop goes on to the next source.
        if (audio::list_flow_endpoints(snapshot, needed.flow).devices.empty()) missing.emplace_back(needed.device);
    }
    if (missing.empty()) return {};
    // Missing names are joined with " 和 " and filled into kNoAudioDevice's single placeholder.
    const std::string joined = fmt::format("{}", fmt::join(missing, " 和 "));
    logging::warn(kLog, "Live translation start rejected: no audio device (missing {})", joined);
    return fail(fmt::format(kNoAudioDevice, joined));
}

// Releasing it (at exit) ends every capture that still runs, so its tracks and tracks.json are
// finished and the folder stays recoverable.
struct CaptureThreadsAtExit {
    // Shared with the runner, so the threads outlive any one session and are stopped only when
    // this holder is released.
    std::shared_ptr<CaptureThreads> threads;
    ~CaptureThreadsAtExit() { threads->stop_all(); }
};

// Registers the runner's threads with the running services at most once per runner. When
// RunningServices is not in the app state, the flag stays false and the next start tries again.
void keep_threads_for_exit(const host::AppHandle& app, LiveTranslationManager::Runner& runner) {
    if (runner.threads_kept_for_exit) return;
    if (auto services = app.state<shell::RunningServices>()) {
        services->keep(std::make_shared<CaptureThreadsAtExit>(CaptureThreadsAtExit{runner.threads}));
        runner.threads_kept_for_exit = true;
    }
}

// Wraps the manager's current session in a Result so that callers can TRY it, failing when the
// slot is empty.
Result<std::shared_ptr<LiveSession>> running_session(LiveTranslationManager& manager) {
    auto session = manager.session();
    if (!session) return fail("no live translation session");
    return session;
}

// Streams whose route is gone (pause closed it) still deliver their last results: they move out
// of the handle map, so that attaching new ones does not cut them off.
void set_closing_streams_aside(LiveSession& session) {
    // The locks are always taken in this order: routes, handles, closing.
    auto& streams = session.streams();
    auto& capture = session.capture();
    std::unique_lock routes(streams.routes_lock);
    std::lock_guard handles(streams.handles_lock);
    std::lock_guard closing(capture.closing_lock);
    // Closing streams that have already finished are dropped first, so the list does not grow
    // across repeated pauses and mode changes.
    std::erase_if(capture.closing, [](const auto& control) { return control->finished(); });
    for (auto it = streams.handles.begin(); it != streams.handles.end();) {
        // A handle whose source still has a route stays in the map. Only handles without a route
        // move to closing.
        if (streams.routes.contains(it->first)) {
            ++it;
            continue;
        }
        capture.closing.push_back(std::move(it->second));
        it = streams.handles.erase(it);
    }
}

// Copies the controls from the handle map and the closing list, locking each in turn rather than
// both at once. Streams attached after this call are not in the copy.
std::vector<std::shared_ptr<StreamControl>> all_streams(LiveSession& session) {
    std::vector<std::shared_ptr<StreamControl>> controls;
    {
        auto& streams = session.streams();
        std::lock_guard handles(streams.handles_lock);
        for (auto& [source, control] : streams.handles) controls.push_back(control);
    }
    auto& capture = session.capture();
    std::lock_guard closing(capture.closing_lock);
    controls.insert(controls.end(), capture.closing.begin(), capture.closing.end());
    return controls;
}

// After abort_streams, each set-aside stream is aborted too and the closing list is emptied.
void abort_all_streams(LiveSession& session) {
    abort_streams(session);
    auto& capture = session.capture();
    std::lock_guard closing(capture.closing_lock);
    for (auto& control : capture.closing) control->abort();
    capture.closing.clear();
}

// Stops a session already out of the slot: no more card audio, "stopping", the island hidden,
// capture told to end, then saved in the background.
void stop_taken(const host::AppHandle& app, LiveTranslationManager& manager, std::shared_ptr<LiveSession> session) {
    // The card feed is cleared first, so no more card audio reaches a session that is stopping.
    clear_card_feed_target(manager, session.get());
    session->set_state(kStateStopping);
    emit_live_state(app, *session);
    windows::set_recording_island_visible(app, false);
    // Tells capture to end. The background stop then waits for the capture's ended flag before
    // closing routes.
    session->keep_capturing.store(false);
    spawn_stop_and_persist(app, std::move(session));
}

// The same for a watchdog's session, only while it still is the manager's.
bool stop_running(const host::AppHandle& app, const std::shared_ptr<LiveSession>& session) {
    // take_if succeeds only while this session is still the manager's. A watchdog that fires after
    // a user stop or a newer start therefore does nothing and returns false.
    auto manager = app.state<LiveTranslationManager>();
    if (!manager || !manager->take_if(*session)) return false;
    stop_taken(app, *manager, session);
    return true;
}

// ---- watchdogs (ticks on the application's timers, which never keep it alive) ----

void capture_start_tick(const host::AppHandle& app, std::shared_ptr<LiveSession> session, Clock::time_point deadline) {
    // Each tick is a one-shot timer that re-arms itself only while the session is still connecting
    // and the deadline has not passed.
    const auto& options = *session->capture().lifecycle;
    app.run_after(options.capture_start_check, [session, deadline](const host::AppHandle& app) {
        // Reaching recording, or any other state, ends the chain without a failure.
        if (session->state() != kStateConnecting) return;
        // With a check interval of 1s and a limit of 10s, about ten ticks re-arm before the
        // eleventh fails the session.
        if (Clock::now() < deadline) return capture_start_tick(app, session, deadline);
        logging::error(kLog, "Live translation capture start timed out after {} (session={})",
                       shown_duration(session->capture().lifecycle->capture_start_limit), session->session_id());
        fail_session(app, session, kCaptureStartFailure);
    });
}

// Armed only for sessions that capture the mic. It keeps ticking through connecting and paused,
// ends in any state other than recording, and measures quiet from the session's last voice.
void silence_tick(const host::AppHandle& app, std::shared_ptr<LiveSession> session) {
    const auto& options = *session->capture().lifecycle;
    app.run_after(options.silence_check, [session](const host::AppHandle& app) {
        const std::string state = session->state();
        if (state == kStateConnecting || state == kStatePaused) return silence_tick(app, session);
        if (state != kStateRecording) return;
        const auto quiet = Clock::now() - session->last_voice();
        // With a 30s limit and the last voice 12s ago, the tick only re-arms.
        if (quiet < session->capture().lifecycle->silence_limit) return silence_tick(app, session);
        logging::info(kLog, "Live translation silence watchdog: no mic voice for {:.1f}s, auto-stopping session={}",
                      std::chrono::duration<double>(quiet).count(), session->session_id());
        // The flag is set before the stop so it is already true while the stop runs. It is cleared
        // again when the session turned out no longer to be the manager's.
        session->auto_stopped_silence.store(true);
        if (!stop_running(app, session)) session->auto_stopped_silence.store(false);
    });
}

// A volume that fills stops the session while what it recorded can still be saved.
void disk_tick(const host::AppHandle& app, std::shared_ptr<LiveSession> session) {
    const auto& options = *session->capture().lifecycle;
    app.run_after(options.disk_check, [session](const host::AppHandle& app) {
        const std::string state = session->state();
        if (state != kStateConnecting && state != kStateRecording && state != kStatePaused) return;
        const auto& options = *session->capture().lifecycle;
        // Uses the options' free_space when set, else the platform query. A result with no value
        // counts as unknown and keeps the watchdog ticking instead of stopping.
        auto free = options.free_space ? options.free_space(session->folder()) : platform::free_disk_bytes(session->folder());
        if (!free || *free >= options.min_free_bytes) return disk_tick(app, session);
        logging::error(kLog, "Live translation disk nearly full ({} bytes free), stopping session={}", *free,
                       session->session_id());
        // The error is emitted only when this tick did the stop, not when someone else already
        // took the session.
        if (stop_running(app, session))
            emit_live_error(app, std::nullopt, "磁盘空间不足，录音已停止，已录制的内容会被保存。");
    });
}

// ---- the background stop ----

// `done` captures by reference only (trivially destroyed inside the co_await expression).
template <typename Done>
core::Task<bool> poll_until(Done done, std::chrono::milliseconds limit) {
    // Returns true once done holds and false at the deadline. done is checked before the deadline,
    // so a condition that already holds returns true even with a zero limit.
    const auto deadline = Clock::now() + limit;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!done()) {
        if (Clock::now() >= deadline) co_return false;
        // With 120ms left, the waits are 50ms, 50ms, then 20ms.
        timer.expires_after(std::min<Clock::duration>(kPoll, deadline - Clock::now()));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return true;
}

// Reads a progress flag under progress_lock; the member pointer lets one helper read
// start_returned or ended.
bool flag_set(LiveSession::Capture& capture, bool LiveSession::Capture::*flag) {
    std::lock_guard lock(capture.progress_lock);
    return capture.*flag;
}

void persist(const host::AppHandle& app, const std::shared_ptr<LiveSession>& session,
             std::shared_ptr<Result<SessionClaim>> claim) {
    // Starts as a failure so that saved holds a value on every path, including a thrown exception.
    Result<LiveSessionResult> saved = fail(std::string());
    try {
        // A failed claim skips finalize_session, and its error is reported as the save failure.
        saved = *claim ? finalize_session(app.paths(), *session) : fail(claim->error());
    } catch (const std::exception& failure) {
        logging::error(kLog, "Persisting recording panicked: {}", failure.what());
        saved = fail(std::string(failure.what()));
    }
    // The claim is released before the session is marked idle and the outcome is emitted.
    claim.reset();
    session->set_state(kStateIdle);
    emit_status(app, LiveStatus{});
    if (saved) {
        logging::info(kLog, "Recording persisted: session={} playback={} durationMs={}", saved->session_id,
                      saved->playback_path, saved->duration_ms);
        emit_completed(app, result_value(*saved));
    } else {
        logging::error(kLog, "Persisting recording failed: {}", saved.error());
        emit_live_error(app, std::nullopt, fmt::format("保存录音失败：{}", saved.error()));
    }
    // After the save, capture threads that have ended are reaped, if the manager still exists.
    if (auto manager = app.state<LiveTranslationManager>()) manager->runner().threads->reap();
}

// The order is fixed: wait for capture to have started, then for it to end, close routes, wait for
// final results, abort whatever remains, and persist. Each wait has its own limit, so a stuck
// engine or provider delays the save but never blocks it.
core::Task<void> stop_and_persist(host::AppHandle app, std::shared_ptr<LiveSession> session,
                                  std::shared_ptr<Result<SessionClaim>> claim) {
    auto& capture = session->capture();
    const auto& options = *capture.lifecycle;
    // The engine may still be opening its devices; once it runs it gets its own limit to finish.
    co_await poll_until([&] { return flag_set(capture, &LiveSession::Capture::start_returned); }, options.capture_start_limit);
    if (!co_await poll_until([&] { return flag_set(capture, &LiveSession::Capture::ended); }, options.engine_end_limit))
        logging::warn(kLog, "Capture of session {} did not end within {}; saving what is on disk", session->session_id(),
                      shown_duration(options.engine_end_limit));
    // Routes close only after capture has ended (or its wait timed out), so audio captured up to
    // the end can still be routed.
    close_routes(*session);
    // The last utterance and its translation come after the end of audio, within each protocol's
    // grace; a stream that ends sooner (the provider closed) ends the wait sooner.
    const auto streams = all_streams(*session);
    co_await poll_until([&] { return std::ranges::all_of(streams, [](const auto& s) { return s->finished(); }); },
                        options.final_results_limit);
    // Streams that did not finish within final_results_limit are aborted here, before the files
    // are written.
    abort_all_streams(*session);
    logging::info(kLog, "Persisting recording: session={}", session->session_id());
    // The file work runs on the blocking pool, which then reports the outcome.
    app.runtime().spawn_blocking([app, session, claim] { persist(app, session, claim); });
}

}  // namespace

// The claim is taken here on the caller's side, before the task starts. When the manager is
// missing, the claim is a failure that persist reports as a save error.
void spawn_stop_and_persist(const host::AppHandle& app, std::shared_ptr<LiveSession> session) {
    std::shared_ptr<Result<SessionClaim>> claim;
    if (auto manager = app.state<LiveTranslationManager>())
        claim = std::make_shared<Result<SessionClaim>>(SessionClaim::take(*manager, session->session_id()));
    else
        claim = std::make_shared<Result<SessionClaim>>(fail(std::string("LiveTranslationManager is not available")));
    core::spawn_task(app.runtime(), stop_and_persist(app, std::move(session), std::move(claim)));
}

// Validates the request and checks the devices before taking start_lock. Under the lock it makes
// the folder, writes session.json, attaches the connections, puts the session in the slot, starts
// capture, arms the watchdogs and shows or precreates the island.
Result<LiveStatus> start_session(const host::AppHandle& app, LiveTranslationManager& manager, StartRequest request) {
    if (!is_valid_session_id(request.session_id) || core::trim_white_space(request.source_language).empty() ||
        core::trim_white_space(request.target_language).empty())
        return fail("session id and language pair are required");
    TRY(validate_connections(request.connections));
    const std::string title(core::trim_white_space(request.title));
    logging::info(kLog, "Live translation start requested: session={} sources={} title={}", request.session_id,
                  sources_label(request.audio_sources), title);
    auto& runner = manager.runner();
    const auto options = runner.options;
    TRY(check_devices(request, *options));

    std::lock_guard starting(runner.start_lock);
    // A second start returns the running session's status rather than an error, whatever session
    // id it asked for.
    if (auto running = manager.session()) return running->status();
    // Capture threads that have ended are reaped before a new one is spawned.
    runner.threads->reap();
    const fs::path folder = TRY(session_folder(app.paths(), request.session_id));
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return fail(os_error_text(error));

    LiveSessionStart start;
    start.session_id = request.session_id;
    start.title = title;
    start.source_language = request.source_language;
    start.target_language = request.target_language;
    start.started_at = local_store::now_timestamp();
    start.start_unix_ms = unix_ms_now();
    start.folder = folder;
    start.epoch = request.epoch;
    start.capture_mic = has_source(request.audio_sources, "mic");
    start.capture_system = has_source(request.audio_sources, "system");
    start.dual_channel = request.dual_channel.value_or(true);
    start.voice_enhancement = request.voice_enhancement.value_or(false);
    auto session = std::make_shared<LiveSession>(std::move(start));
    auto& capture = session->capture();
    capture.lifecycle = options;
    capture.options = {.mic_device_id = request.mic_device_id,
                       .system_device_id = request.system_device_id,
                       .raw_mic = true,
                       .echo_cancellation = session->dual_channel() && audio::echo_gate_allowed_by_environment()};

    RecoveryManifest manifest{session->session_id(), session->title(), session->source_language(),
                              session->target_language(), session->started_at(), std::nullopt};
    if (!request.connections.empty()) manifest.provider = request.connections.front().provider.value_or("quarn_backend");
    TRY(local_store::write_atomic(folder / "session.json", recovery_manifest_text(manifest)));
    // The first connections count from time base 0, the start of the recording.
    TRY(attach_connections(app, session, request.epoch, 0, std::move(request.connections), options->stream_clock));

    // In the slot before its capture runs, so that a capture failing at once fails this session.
    manager.put(session);
    keep_threads_for_exit(app, runner);
    // If capture cannot be spawned, the session leaves the slot and its streams are aborted. The
    // folder and session.json stay on disk.
    if (auto spawned = spawn_capture_thread(app, session); !spawned) {
        manager.take_if(*session);
        abort_streams(*session);
        return fail(std::move(spawned.error()));
    }
    // The silence watchdog runs only for mic capture; the start and disk watchdogs run for every
    // session.
    if (session->capture_mic()) silence_tick(app, session);
    capture_start_tick(app, session, Clock::now() + options->capture_start_limit);
    disk_tick(app, session);
    set_card_feed_target(manager, session);
    emit_live_state(app, *session);
    // While main is in view the island waits hidden, page loaded, for main to go away.
    if (main_window_in_view(app))
        windows::precreate_recording_island(app);
    else
        windows::set_recording_island_visible(app, true);
    return session->status();
}

// change_state moves only from recording to paused, so a session that is connecting, already
// paused or stopping is refused.
Result<LiveStatus> pause_session(const host::AppHandle& app, LiveTranslationManager& manager) {
    auto session = TRY(running_session(manager));
    if (!session->change_state(kStateRecording, kStatePaused)) return fail("session is not recording");
    if (auto engine = session->capture().current_engine()) engine->pause();
    // Closing the routes lets the providers send their last results. resume later sets those
    // streams aside instead of cutting them off.
    close_routes(*session);
    emit_live_state(app, *session);
    return session->status();
}

Result<LiveStatus> resume_session(const host::AppHandle& app, LiveTranslationManager& manager, ResumeRequest request) {
    auto session = TRY(running_session(manager));
    if (request.session_id != session->session_id()) return fail("resume session id does not match");
    if (session->state() != kStatePaused) return fail("session is not paused");
    TRY(validate_connections(request.connections));
    // New connections count from the end of the latest audio, so their timestamps continue where
    // the recording paused.
    const std::uint64_t time_base = session->latest_audio_end_ms();
    session->set_epoch(request.epoch);
    session->set_epoch_time_base(time_base);
    session->set_state(kStateConnecting);
    set_closing_streams_aside(*session);
    TRY(attach_connections(app, session, request.epoch, time_base, std::move(request.connections),
                           session->capture().lifecycle->stream_clock));
    // Without an engine yet, the state stays connecting instead of going to recording.
    if (auto engine = session->capture().current_engine()) {
        engine->resume();
        session->set_state(kStateRecording);
        session->refresh_last_voice();
    }
    emit_live_state(app, *session);
    return session->status();
}

// Allowed in every state but stopping, including paused and connecting. The languages change
// before the connections are validated for the new epoch.
Result<LiveStatus> set_session_mode(const host::AppHandle& app, LiveTranslationManager& manager, SetModeRequest request) {
    auto session = TRY(running_session(manager));
    if (request.session_id != session->session_id()) return fail("set_mode session id does not match");
    if (session->state() == kStateStopping) return fail("session is stopping");
    if (core::trim_white_space(request.source_language).empty() || core::trim_white_space(request.target_language).empty())
        return fail("language pair is required");
    TRY(validate_connections(request.connections));
    session->set_languages(std::move(request.source_language), std::move(request.target_language));
    // The new connections' providers count from the first audio they get: what is routed next.
    const std::uint64_t time_base = session->latest_audio_end_ms();
    session->set_epoch(request.epoch);
    session->set_epoch_time_base(time_base);
    set_closing_streams_aside(*session);
    // Streams already without a route are set aside first so they can still finish, and only then
    // does abort_streams run.
    abort_streams(*session);
    // An empty connection list leaves the session running with no streams attached.
    if (!request.connections.empty())
        TRY(attach_connections(app, session, request.epoch, time_base, std::move(request.connections),
                               session->capture().lifecycle->stream_clock));
    emit_live_state(app, *session);
    return session->status();
}

Result<void> stop_session(const host::AppHandle& app, LiveTranslationManager& manager) {
    // take empties the slot at once, so a watchdog that fires later finds nothing to stop.
    auto session = manager.take();
    if (!session) return fail("no live translation session");
    stop_taken(app, manager, std::move(session));
    return {};
}

}  // namespace quarn::live_translation
