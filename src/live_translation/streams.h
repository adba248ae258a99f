#pragma once
// What connects a session to its provider stream tasks: one audio route per source (the capture
// side pushes 20 ms chunks from any thread, the stream task takes them), the handle that ends a
// task early, and the clock the tasks keep their time-outs by.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "live_translation/live_translation.h"

namespace quarn::host {
class AppHandle;
}

namespace quarn::live_translation {

// One 20 ms chunk of 16 kHz mono 16-bit little-endian PCM and, when known, where its first sample
// lies on the session's timeline.
struct AudioChunk {
    std::string pcm;
    std::optional<std::uint64_t> position_ms;
};

// An unbounded first-in first-out queue from the capture side to one stream task. The end of
// audio is a marker, or the last sender going away once the queue is empty.
class AudioRoute {
public:
    struct Item {
        bool end_of_audio = false;
        AudioChunk chunk;
    };

    void push(AudioChunk chunk);
    void push_end();
    // The next item without waiting: a chunk, the end (marker, or no sender left and nothing
    // queued; once ended, always the end), or none yet.
    std::optional<Item> take();
    // The task's wake-up, called after every push and when the sender goes.
    void set_waker(std::function<void()> waker);

private:
    friend class AudioRouteSender;
    void sender_gone();
    void wake(std::unique_lock<std::mutex>& lock);

    std::mutex m_mutex;
    std::deque<Item> m_items;
    bool m_sender_gone = false;
    bool m_ended = false;
    std::function<void()> m_waker;
};

// The sending end kept in the session's route map; dropping it ends the route.
class AudioRouteSender {
public:
    explicit AudioRouteSender(std::shared_ptr<AudioRoute> route) : m_route(std::move(route)) {}
    ~AudioRouteSender();
    AudioRouteSender(const AudioRouteSender&) = delete;
    AudioRouteSender& operator=(const AudioRouteSender&) = delete;

    void send(AudioChunk chunk) const { m_route->push(std::move(chunk)); }
    void send_end() const { m_route->push_end(); }

private:
    std::shared_ptr<AudioRoute> m_route;
};

// The handle of one stream task: asks it to end at its next waiting point (no closing frames)
// and tells when it has ended.
class StreamControl {
public:
    void abort() { m_stop.request_stop(); }
    std::stop_token token() const { return m_stop.get_token(); }
    void mark_finished();
    bool finished() const;
    bool wait_finished(std::chrono::milliseconds limit) const;

private:
    std::stop_source m_stop;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_finished = false;
};

// The session's routes and stream handles, at most one of each per source.
struct LiveSession::Streams {
    std::shared_mutex routes_lock;  // "live routes lock"
    std::map<AudioSource, std::shared_ptr<AudioRouteSender>> routes;
    std::mutex handles_lock;  // "live handles lock"
    std::map<AudioSource, std::shared_ptr<StreamControl>> handles;
};

// Time as the stream tasks see it. Tests run it faster than the wall clock, so that waits of
// seconds pass in milliseconds.
class StreamClock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~StreamClock() = default;
    virtual TimePoint now() const = 0;
    // How long the wall clock takes while `span` of this clock passes.
    virtual Duration wall(Duration span) const = 0;
    // The same for a back-off delay (tests note the delays), and for waits on the network itself:
    // the connect limit and the close handshake (tests keep those on the wall clock unless they
    // time a connect out).
    virtual Duration backoff_wall(Duration span) const { return wall(span); }
    virtual Duration network_wall(Duration span) const { return wall(span); }

    static std::shared_ptr<const StreamClock> system();
};

// Replaces a session's provider streams: stops the old ones, checks the list, then opens one route
// and starts one stream task per descriptor for `epoch`, whose relative provider times start at
// `time_base`. The session's provider id becomes the first descriptor's.
Result<void> attach_connections(const host::AppHandle& app, const std::shared_ptr<LiveSession>& session,
                                std::uint32_t epoch, std::uint64_t time_base, std::vector<ConnectionDescriptor> connections,
                                std::shared_ptr<const StreamClock> clock = StreamClock::system());
// Ends every stream task of the session at its next waiting point (no closing frames) and drops
// its routes.
void abort_streams(LiveSession& session);

}  // namespace quarn::live_translation
