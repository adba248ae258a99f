// The session's capture thread: it starts the capture engine, keeps it reachable for pause,
// resume and stop, and drains its events: the start report, levels, and 20 ms frames for the
// provider stream of their source. Also the routes' closing, the recording-card feed and the
// failure path of a capture that could not start.

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/thread.h"
#include "host/host.h"
#include "live_translation/session_lifecycle.h"
#include "logging/logging.h"
#include "windows/windows.h"

namespace quarn::live_translation {
namespace {

using namespace std::chrono_literals;
// Runs each session's capture on its own named thread. The engine is started, published under
// engine_lock so pause, resume and stop can reach it, and its events are drained until it ends.
// Levels and frames go into the session and, through route_audio, into the audio route of each
// source's provider stream; card audio from feed_card_audio takes the same path as microphone
// frames. The Capture progress flags start_returned and ended are set with mark and awaited with
// wait_for, and CaptureThreads joins threads whose ended flag is set, or all of them on stop.
// fail_session tears a session down only when the manager's take_if accepts it.
constexpr std::string_view kLog = "live_translation";
constexpr std::string_view kThreadName = "quarn-live-capture";
constexpr auto kEventWait = 100ms;
// A microphone level above this counts as voice; a system level counts only when the session
// captures system audio.
constexpr float kVoiceLevel = 0.02f;
// Positions are converted at 16 samples per millisecond, so a chunk of 320 samples spans 20 ms.
constexpr std::size_t kChunkSamples = 320;
// Saturation value for the millisecond-to-sample conversion, so a huge timestamp cannot overflow
// when multiplied by 16.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

std::string shown_device(const std::optional<audio::DeviceInfo>& device) {
    // The device is logged as Some("name") or None.
    return device ? fmt::format("Some(\"{}\")", device->name) : std::string("None");
}

// Events of the engine until it has ended. Finalising is asked for once the session stops
// wanting audio; the loop ends on End, or on a quiet wait once the engine says it is finished.
void drain_engine(const host::AppHandle& app, const std::shared_ptr<LiveSession>& session,
                  const std::shared_ptr<audio::CaptureEngine>& engine) {
    bool finalised = false;
    for (;;) {
        // finalize is requested only once; after that the loop keeps draining events, so the
        // engine's final frames and End still arrive.
        if (!finalised && !session->keep_capturing.load()) {
            engine->finalize();
            finalised = true;
        }
        auto event = engine->recv_event(kEventWait);
        if (!event) {
            // A quiet wait ends the loop only after finalising and only when the engine reports it
            // is finished; before that, timeouts just poll keep_capturing again.
            if (finalised && engine->is_finished()) return;
            continue;
        }
        if (std::holds_alternative<audio::engine_event::End>(*event)) return;
        if (auto* started = std::get_if<audio::engine_event::Started>(&*event)) {
            logging::info(kLog, "Live translation recording started (session={}, mic={}, system={})", session->session_id(),
                          shown_device(started->mic), shown_device(started->system));
            // A session stopped or failed while its engine started stays so.
            if (session->change_state(kStateConnecting, kStateRecording)) {
                session->refresh_last_voice();
                emit_live_state(app, *session);
            }
        } else if (auto* log = std::get_if<audio::engine_event::Log>(&*event)) {
            logging::info(kLog, "Capture diagnostic: {}", log->text);
        } else if (auto* levels = std::get_if<audio::engine_event::Levels>(&*event)) {
            session->set_levels(levels->mic, levels->system);
            // Refreshing the last-voice time here is what the silence measure depends on; quiet
            // frames leave it untouched.
            if (levels->mic > kVoiceLevel || (session->capture_system() && levels->system > kVoiceLevel))
                session->refresh_last_voice();
            emit_levels(app, levels->mic, levels->system, session->latest_audio_end_ms());
        } else if (auto* frame = std::get_if<audio::engine_event::Frame>(&*event)) {
            // Source byte 0 is the microphone and 1 is system audio; any other value is logged and
            // the frame is skipped.
            if (frame->source > 1) {
                logging::warn(kLog, "dropping engine frame with unknown source byte {}", frame->source);
                continue;
            }
            // The PCM bytes are copied into a string because the route carries its chunks as
            // std::string.
            route_audio(*session, frame->source == 0 ? AudioSource::mic : AudioSource::system, frame->position_ms,
                        std::string(reinterpret_cast<const char*>(frame->pcm.data()), frame->pcm.size()));
        }
    }
}

Result<void> run_dual_track_capture(const host::AppHandle& app, const std::shared_ptr<LiveSession>& session) {
    auto& capture = session->capture();
    logging::info(kLog, "Windows dual-track capture starting: session={} mic={} system={}", session->session_id(),
                  session->capture_mic(), session->capture_system());
    auto started = audio::CaptureEngine::start(capture.options, session->capture_mic(), session->capture_system(),
                                               session->folder(), capture.lifecycle->capture);
    if (!started) {
        // start_returned is marked even on failure, so anything waiting on it through wait_for is
        // released rather than timing out.
        capture.mark(&LiveSession::Capture::start_returned);
        return fail(std::move(started.error()));
    }
    std::shared_ptr<audio::CaptureEngine> engine = std::move(*started);
    {
        // The engine is published before start_returned is marked, so a waiter that sees
        // start_returned also finds it through current_engine.
        std::lock_guard lock(capture.engine_lock);
        capture.engine = engine;
    }
    capture.mark(&LiveSession::Capture::start_returned);
    drain_engine(app, session, engine);
    {
        // Cleared once draining ends, so later pause, resume or stop calls find no engine; the
        // local reference is then dropped as well.
        std::lock_guard lock(capture.engine_lock);
        capture.engine.reset();
    }
    engine.reset();
    logging::info(kLog, "Windows dual-track capture finished: session={}", session->session_id());
    return {};
}

void run_capture_thread(const host::AppHandle& app, const std::shared_ptr<LiveSession>& session) {
    // Only a failed start returns an error here; the failure goes through fail_session so the
    // session's state and the UI are updated.
    if (auto ran = run_dual_track_capture(app, session); !ran) {
        logging::error(kLog, "Windows capture failed to start: {}", ran.error());
        fail_session(app, session, ran.error());
    }
    // ended is marked on both the success and failure paths; reap depends on it to join the
    // thread.
    session->capture().mark(&LiveSession::Capture::ended);
}

}  // namespace

// ---- the capture side of a session ----

std::shared_ptr<audio::CaptureEngine> LiveSession::Capture::current_engine() {
    std::lock_guard lock(engine_lock);
    return engine;
}

// The flag is passed as a pointer to member, so one setter serves start_returned and ended; all
// waiters are woken.
void LiveSession::Capture::mark(bool LiveSession::Capture::*flag) {
    std::lock_guard lock(progress_lock);
    this->*flag = true;
    progress.notify_all();
}

bool LiveSession::Capture::wait_for(bool LiveSession::Capture::*flag, std::chrono::milliseconds limit) {
    std::unique_lock lock(progress_lock);
    // Returns false if the limit passes with the flag still unset; the predicate also guards
    // against spurious wakeups.
    return progress.wait_for(lock, limit, [&] { return this->*flag; });
}

CaptureThreads::~CaptureThreads() { stop_all(); }

Result<void> CaptureThreads::spawn(std::shared_ptr<LiveSession> session, std::function<void()> body) {
    std::lock_guard lock(m_lock);
    try {
        // Thread creation failure arrives as std::system_error and is turned into an error result;
        // on success the session is kept alive with its thread.
        m_entries.push_back({core::spawn_named_thread(kThreadName, std::move(body)), std::move(session)});
    } catch (const std::system_error& failure) {
        return fail(fmt::format("启动采集线程 {} 失败：{}", kThreadName, failure.what()));
    }
    return {};
}

void CaptureThreads::reap() {
    // Ended entries are moved out under m_lock and joined after it is released, so a slow join
    // never blocks spawn or stop_all.
    std::vector<Entry> ended;
    {
        std::lock_guard lock(m_lock);
        std::erase_if(m_entries, [&](Entry& entry) {
            auto& capture = entry.session->capture();
            std::lock_guard progress(capture.progress_lock);
            if (!capture.ended) return false;
            ended.push_back(std::move(entry));
            return true;
        });
    }
    for (auto& entry : ended) entry.thread.join();
}

void CaptureThreads::stop_all() {
    std::vector<Entry> entries;
    {
        std::lock_guard lock(m_lock);
        // Entries are taken over under the lock; a thread spawned afterwards is not part of this
        // stop.
        entries = std::move(m_entries);
        m_entries.clear();
    }
    // The engines finish their tracks and tracks.json, so an unsaved folder stays recoverable.
    for (auto& entry : entries) entry.session->keep_capturing.store(false);
    for (auto& entry : entries) entry.thread.join();
}

Result<void> spawn_capture_thread(const host::AppHandle& app, const std::shared_ptr<LiveSession>& session) {
    auto manager = app.state<LiveTranslationManager>();
    if (!manager) return fail(std::string("LiveTranslationManager is not available"));
    // The thread body captures app and the session by copy, which keeps the session alive for as
    // long as the thread runs.
    return manager->runner().threads->spawn(session, [app, session] { run_capture_thread(app, session); });
}

// ---- routes ----

void route_audio(LiveSession& session, AudioSource source, std::uint64_t position_ms, std::string pcm) {
    // The position is noted before the route is looked up, so audio still advances the session's
    // audio end when no stream exists for its source.
    session.note_audio_routed(position_ms);
    auto& streams = session.streams();
    // A shared lock lets capture and card feeding route at once; close_routes and attach take it
    // exclusively.
    std::shared_lock lock(streams.routes_lock);
    auto route = streams.routes.find(source);
    if (route == streams.routes.end()) return;
    route->second->send({std::move(pcm), position_ms});
}

void close_routes(LiveSession& session) {
    auto& streams = session.streams();
    std::unique_lock lock(streams.routes_lock);
    // Each stream gets an end item before its route is dropped, so its task sees a proper end
    // rather than only the sender going away.
    for (auto& [source, route] : streams.routes) route->send_end();
    streams.routes.clear();
}

// ---- recording-card audio ----

void set_card_feed_target(LiveTranslationManager& manager, std::shared_ptr<LiveSession> session) {
    auto& runner = manager.runner();
    std::lock_guard lock(runner.card_lock);
    runner.card_target = std::move(session);
    // Samples carried for the previous target are discarded, so they cannot join a chunk sent to
    // the new one.
    runner.card_carry.clear();
}

void clear_card_feed_target(LiveTranslationManager& manager, const LiveSession* session) {
    auto& runner = manager.runner();
    // Declared before the lock, released is destroyed after card_lock is unlocked, so dropping the
    // session reference happens outside the lock.
    std::shared_ptr<LiveSession> released;
    std::lock_guard lock(runner.card_lock);
    // With a session given, only that session clears the target; a null pointer clears any target.
    if (session && runner.card_target.get() != session) return;
    released = std::move(runner.card_target);
    runner.card_carry.clear();
}

bool feed_card_audio(LiveTranslationManager& manager, std::span<const std::int16_t> samples, std::uint64_t timestamp_ms) {
    auto& runner = manager.runner();
    std::shared_ptr<LiveSession> target;
    std::vector<AudioChunk> chunks;
    {
        std::lock_guard lock(runner.card_lock);
        if (!runner.card_target) return false;
        target = runner.card_target;
        auto& carry = runner.card_carry;
        carry.insert(carry.end(), samples.begin(), samples.end());
        // Only whole 320-sample chunks are sent; for example, 700 carried samples give 640, and 60
        // stay for the next call.
        const std::size_t whole = carry.size() / kChunkSamples * kChunkSamples;
        // The carried samples end where the block ends: each chunk starts that much before it.
        const std::uint64_t end_sample = timestamp_ms > kNoLimit / 16 ? kNoLimit : timestamp_ms * 16;
        for (std::size_t at = 0; at < whole; at += kChunkSamples) {
            std::string pcm(kChunkSamples * 2, '\0');
            for (std::size_t i = 0; i < kChunkSamples; ++i) {
                const auto sample = static_cast<std::uint16_t>(carry[at + i]);
                // Each sample is written little-endian, low byte first, as 16-bit PCM.
                pcm[2 * i] = static_cast<char>(sample & 0xFF);
                pcm[2 * i + 1] = static_cast<char>(sample >> 8);
            }
            const std::uint64_t before_end = carry.size() - at;
            // When the block ends earlier than the carried samples reach back, the position is
            // clamped to 0 instead of wrapping.
            chunks.push_back({std::move(pcm), end_sample > before_end ? (end_sample - before_end) / 16 : 0});
        }
        carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(whole));
    }
    // Chunks are routed after card_lock is released; the held target keeps the session alive even
    // if it is cleared meanwhile.
    for (auto& chunk : chunks) route_audio(*target, AudioSource::mic, *chunk.position_ms, std::move(chunk.pcm));
    if (!samples.empty()) {
        double sum = 0;
        // The level is the RMS of this call's samples, capped at 1; for example, every sample at
        // 16384 gives 0.5.
        for (std::int16_t sample : samples) sum += (sample / 32768.0) * (sample / 32768.0);
        target->set_mic_level(static_cast<float>(std::min(1.0, std::sqrt(sum / static_cast<double>(samples.size())))));
    }
    return true;
}

// ---- failure ----

void fail_session(const host::AppHandle& app, const std::shared_ptr<LiveSession>& session, std::string_view message) {
    auto manager = app.state<LiveTranslationManager>();
    // Nothing happens without a manager or unless take_if accepts this session, so a second
    // failure report for the same session does nothing.
    if (!manager || !manager->take_if(*session)) return;
    // Capture is told to stop before the routes end, so the streams finish and the engine
    // finalises its tracks.
    session->keep_capturing.store(false);
    close_routes(*session);
    clear_card_feed_target(*manager, session.get());
    session->set_state(kStateFailed);
    emit_live_state(app, *session);
    windows::set_recording_island_visible(app, false);
    emit_live_error(app, std::nullopt, message);
}

// ---- windows ----

bool main_window_in_view(const host::AppHandle& app) {
    auto& windows = app.windows();
    constexpr std::string_view kMain = "main";
    if (!windows.has_window(kMain)) return false;
    auto visible = windows.is_visible(kMain);
    // A main window that is hidden or whose visibility cannot be read counts as out of view.
    if (!visible || !*visible) return false;
    auto minimised = windows.is_minimized(kMain);
    // If minimised state cannot be read, the window counts as in view.
    return !(minimised && *minimised);
}

}  // namespace quarn::live_translation
