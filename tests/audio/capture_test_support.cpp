/*
 * Three test helpers, each running its own thread that its constructor starts and its destructor
 * joins. Feeder pushes a 440 Hz tone into a scripted device in 10 ms packets. EventLog drains the
 * engine's events into a locked list, which tests poll with bounded waits. CountingSpawner is
 * handed to the engine as its thread spawner: it records each requested name, fails the chosen
 * one, and counts the capture threads still running through a counter that those threads share.
 */
#include "capture_test_support.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/thread.h"

namespace quarn::audio::capture_test {

using namespace std::chrono_literals;

// m_thread is the last member declared, so it is built after every field that run() reads; moving
// it earlier would start the loop on unset members.
Feeder::Feeder(platform::ScriptedAudioBackend& backend, std::string device_id, std::uint16_t channels,
               std::uint32_t rate, float amplitude)
    : m_backend(backend), m_device(std::move(device_id)), m_channels(channels), m_rate(rate), m_amplitude(amplitude),
      m_thread([this] { run(); }) {}

// The loop notices m_stop after at most one more 10 ms sleep, so the join waits about that long.
Feeder::~Feeder() {
    m_stop = true;
    m_thread.join();
}

void Feeder::run() {
    // Frames in 10 ms at the device rate: 480 at 48000 Hz and 441 at 44100 Hz.
    const std::uint32_t frames = m_rate / 100;
    std::uint64_t phase = 0;
    // The loop sleeps to absolute deadlines that step by 10 ms, so time spent building and pushing
    // a packet does not add up into drift.
    auto next = std::chrono::steady_clock::now();
    while (!m_stop) {
        next += 10ms;
        std::this_thread::sleep_until(next);
        // While held, the ticks go on but nothing is pushed and the phase stays put, so the tone
        // resumes where it stopped.
        if (m_held) continue;
        platform::ScriptedAudioBackend::Packet packet;
        packet.frames = frames;
        // The phase counts across packets, so the sine stays continuous from one packet to the
        // next. Each frame's value is repeated once per channel, so samples are interleaved and
        // there are frames × channels of them.
        for (std::uint32_t f = 0; f < frames; ++f, ++phase) {
            const float value = m_amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * phase / m_rate));
            for (std::uint16_t c = 0; c < m_channels; ++c) packet.samples.push_back(value);
        }
        packet.arrival = std::chrono::steady_clock::now();
        m_backend.push_packet(m_device, std::move(packet));
    }
}

// The shared pointer keeps the engine alive for as long as this thread calls recv_event on it.
EventLog::EventLog(std::shared_ptr<CaptureEngine> engine) : m_engine(std::move(engine)), m_thread([this] { run(); }) {}

EventLog::~EventLog() {
    m_stop = true;
    m_thread.join();
}

// The 20 ms receive limit lets m_stop be checked regularly. The thread ends on its own once End
// has been stored, and the destructor's join then returns at once.
void EventLog::run() {
    while (!m_stop) {
        auto event = m_engine->recv_event(20ms);
        if (!event) continue;
        const bool end = std::holds_alternative<engine_event::End>(*event);
        {
            std::lock_guard lock(m_lock);
            m_events.push_back(std::move(*event));
        }
        // Waiters are woken after the lock is released, so they can lock at once to run their
        // predicate.
        m_changed.notify_all();
        if (end) return;
    }
}

// The predicate runs without m_lock, because the accessors it calls take the lock themselves. It
// is checked before the deadline, so a zero limit still tests once. The condition wait lasts at
// most 20 ms, so a missed notify costs at most one slice.
bool EventLog::wait_for(const std::function<bool(const EventLog&)>& done, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(*this)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock lock(m_lock);
        m_changed.wait_for(lock, 20ms);
    }
    return true;
}

// Only the last event is looked at, since End is the last event the reader thread stores.
bool EventLog::wait_for_end(std::chrono::milliseconds limit) const {
    return wait_for(
        [](const EventLog& log) {
            auto events = log.events();
            return !events.empty() && std::holds_alternative<engine_event::End>(events.back());
        },
        limit);
}

std::vector<EngineEvent> EventLog::events() const {
    std::lock_guard lock(m_lock);
    return m_events;
}

std::vector<engine_event::Frame> EventLog::frames(std::uint8_t source) const {
    std::vector<engine_event::Frame> found;
    std::lock_guard lock(m_lock);
    for (const auto& event : m_events)
        if (auto* frame = std::get_if<engine_event::Frame>(&event); frame && frame->source == source)
            found.push_back(*frame);
    return found;
}

std::size_t EventLog::count_frames(std::uint8_t source) const {
    std::lock_guard lock(m_lock);
    return std::count_if(m_events.begin(), m_events.end(), [&](const EngineEvent& event) {
        auto* frame = std::get_if<engine_event::Frame>(&event);
        return frame && frame->source == source;
    });
}

std::vector<std::string> EventLog::logs() const {
    std::vector<std::string> found;
    std::lock_guard lock(m_lock);
    for (const auto& event : m_events)
        if (auto* log = std::get_if<engine_event::Log>(&event)) found.push_back(log->text);
    return found;
}

bool EventLog::has_log(const std::string& text) const {
    auto all = logs();
    return std::find(all.begin(), all.end(), text) != all.end();
}

// Each name is recorded under the lock before the failure check, so the name of the thread that
// fails is listed too.
ThreadSpawner CountingSpawner::spawner() {
    return [this](std::string_view name, std::function<void()> body) -> Result<std::thread> {
        {
            std::lock_guard lock(m_lock);
            m_names.emplace_back(name);
        }
        if (name == m_fail) return fail("Resource temporarily unavailable (os error 11)");
        // Detached probe threads are not the engine's to join: only capture threads are counted.
        if (!name.starts_with("quarn-capture")) return core::spawn_named_thread(name, std::move(body));
        // The counter is captured by shared pointer, so a capture thread can decrement it even if
        // it outlives this spawner. running() reaches 0 only when every counted body has returned.
        ++*m_running;
        return core::spawn_named_thread(name, [running = m_running, body = std::move(body)] {
            body();
            --*running;
        });
    };
}

std::vector<std::string> CountingSpawner::names() const {
    std::lock_guard lock(m_lock);
    return m_names;
}

// The listing is not recursive, and std::filesystem::directory_iterator throws if the folder does
// not exist. Names are sorted so they can be compared with a fixed expected list.
std::vector<std::string> wav_files(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".wav") names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace quarn::audio::capture_test
