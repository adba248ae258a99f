/*
 * Implements the pa_mainloop_api function table on top of ppoll, so one thread can drive libpulse
 * objects by calling iterate. The constructor fills m_api with lambdas that keep io, time and
 * defer events as heap records in three vectors, and hands libpulse each record's address as its
 * opaque handle. iterate runs enabled defer callbacks and returns without waiting if there are
 * any. Otherwise it sleeps in ppoll until the earliest timer or the caller's deadline, then fires
 * due timers and ready io callbacks. Freeing an event only marks it dead and sets m_dead_events;
 * reap later erases the records and runs their destroy callbacks, so a handle stays valid while a
 * callback that freed it is still running.
 */
#include <algorithm>
#include <cerrno>

#include "platform/audio_backend_pulse.h"

namespace quarn::platform::pulse {
namespace {

using IoEvent = ThreadLoop::IoEvent;
using TimeEvent = ThreadLoop::TimeEvent;
using DeferEvent = ThreadLoop::DeferEvent;

// libpulse marks a time on its monotonic clock (CLOCK_MONOTONIC, as steady_clock) with this bit
// in tv_usec; other times are on the wall clock.
constexpr suseconds_t kMonotonicFlag = suseconds_t{1} << 30;

// Wall-clock times become an offset from now added to Clock::now(): a tv 2.5 s past the system
// clock's current time gives Clock::now() + 2.5 s, and a past time gives a deadline already
// reached.
Deadline to_deadline(const timeval& tv) {
    const bool monotonic = (tv.tv_usec & kMonotonicFlag) != 0;
    // The flag bit is masked off first, so a monotonic tv_usec of (1 << 30) + 500 contributes 500
    // µs.
    const auto since_epoch = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec & ~kMonotonicFlag);
    if (monotonic) return Deadline(std::chrono::duration_cast<Clock::duration>(since_epoch));
    const auto ahead = since_epoch - std::chrono::system_clock::now().time_since_epoch();
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(ahead);
}

// Maps each libpulse io flag to its poll bit; io_flags maps the results back the same way, one bit
// for one bit.
short poll_events(pa_io_event_flags_t flags) {
    return static_cast<short>(((flags & PA_IO_EVENT_INPUT) ? POLLIN : 0) | ((flags & PA_IO_EVENT_OUTPUT) ? POLLOUT : 0) |
                              ((flags & PA_IO_EVENT_ERROR) ? POLLERR : 0) | ((flags & PA_IO_EVENT_HANGUP) ? POLLHUP : 0));
}

pa_io_event_flags_t io_flags(short revents) {
    return static_cast<pa_io_event_flags_t>(
        ((revents & POLLIN) ? PA_IO_EVENT_INPUT : 0) | ((revents & POLLOUT) ? PA_IO_EVENT_OUTPUT : 0) |
        ((revents & POLLERR) ? PA_IO_EVENT_ERROR : 0) | ((revents & POLLHUP) ? PA_IO_EVENT_HANGUP : 0));
}

// userdata was set to the owning loop in the constructor, which is how the static lambdas find
// their loop.
ThreadLoop& loop_of(pa_mainloop_api* api) { return *static_cast<ThreadLoop*>(api->userdata); }
// A handle is the address of the loop's own record, cast to and from libpulse's opaque event
// pointer types.
IoEvent& io(pa_io_event* event) { return *reinterpret_cast<IoEvent*>(event); }
TimeEvent& timer(pa_time_event* event) { return *reinterpret_cast<TimeEvent*>(event); }
DeferEvent& defer(pa_defer_event* event) { return *reinterpret_cast<DeferEvent*>(event); }
pa_io_event* handle(IoEvent* event) { return reinterpret_cast<pa_io_event*>(event); }
pa_time_event* handle(TimeEvent* event) { return reinterpret_cast<pa_time_event*>(event); }
pa_defer_event* handle(DeferEvent* event) { return reinterpret_cast<pa_defer_event*>(event); }

// Each record lives on the heap, so its address, which is the handle, stays fixed when the vector
// grows or erases.
template <class Event>
Event* add(std::vector<std::unique_ptr<Event>>& events, Event event) {
    events.push_back(std::make_unique<Event>(std::move(event)));
    return events.back().get();
}

// Removes the freed events; each destroy callback runs after its event left the list, so one
// that frees or adds events finds the list consistent.
template <class Event>
void reap_dead(pa_mainloop_api* api, std::vector<std::unique_ptr<Event>>& events) {
    // i advances only past live events; after an erase the next element has moved into slot i.
    for (std::size_t i = 0; i < events.size();) {
        if (!events[i]->dead) {
            ++i;
            continue;
        }
        // Moved out before the erase so the record survives until its destroy callback has run; it
        // is deleted when this scope ends.
        std::unique_ptr<Event> event = std::move(events[i]);
        events.erase(events.begin() + static_cast<std::ptrdiff_t>(i));
        if (event->destroy) event->destroy(api, handle(event.get()), event->userdata);
    }
}

}  // namespace

// libpulse is given &m_api, whose userdata points back to this object, so the loop must stay at
// this address while libpulse uses it.
ThreadLoop::ThreadLoop() {
    m_api.userdata = this;
    m_api.io_new = [](pa_mainloop_api* api, int fd, pa_io_event_flags_t flags, pa_io_event_cb_t callback,
                      void* userdata) {
        ThreadLoop& loop = loop_of(api);
        return handle(add(loop.m_io, IoEvent{&loop, fd, flags, callback, userdata}));
    };
    // Takes effect when the next iterate rebuilds the poll set.
    m_api.io_enable = [](pa_io_event* event, pa_io_event_flags_t flags) { io(event).flags = flags; };
    // Removal is deferred to reap, so the record stays valid for a dispatch loop that is still
    // walking the vector.
    m_api.io_free = [](pa_io_event* event) {
        io(event).dead = true;
        io(event).loop->m_dead_events = true;
    };
    m_api.io_set_destroy = [](pa_io_event* event, pa_io_event_destroy_cb_t destroy) { io(event).destroy = destroy; };

    m_api.time_new = [](pa_mainloop_api* api, const timeval* tv, pa_time_event_cb_t callback, void* userdata) {
        ThreadLoop& loop = loop_of(api);
        std::optional<Deadline> due;
        if (tv) due = to_deadline(*tv);
        // A null tv creates a disabled timer; the raw timeval, flag bit included, is kept so the
        // callback gets back what was asked.
        return handle(add(loop.m_timers, TimeEvent{&loop, due, tv ? *tv : timeval{}, callback, userdata}));
    };
    m_api.time_restart = [](pa_time_event* event, const timeval* tv) {
        // A null tv disables the timer and leaves the stored requested time unchanged.
        timer(event).due = tv ? std::optional(to_deadline(*tv)) : std::nullopt;
        if (tv) timer(event).requested = *tv;
    };
    m_api.time_free = [](pa_time_event* event) {
        timer(event).dead = true;
        timer(event).loop->m_dead_events = true;
    };
    m_api.time_set_destroy = [](pa_time_event* event, pa_time_event_destroy_cb_t destroy) {
        timer(event).destroy = destroy;
    };

    m_api.defer_new = [](pa_mainloop_api* api, pa_defer_event_cb_t callback, void* userdata) {
        ThreadLoop& loop = loop_of(api);
        // Defer events start enabled.
        return handle(add(loop.m_defers, DeferEvent{&loop, true, callback, userdata}));
    };
    m_api.defer_enable = [](pa_defer_event* event, int enabled) { defer(event).enabled = enabled != 0; };
    m_api.defer_free = [](pa_defer_event* event) {
        defer(event).dead = true;
        defer(event).loop->m_dead_events = true;
    };
    m_api.defer_set_destroy = [](pa_defer_event* event, pa_defer_event_destroy_cb_t destroy) {
        defer(event).destroy = destroy;
    };
    // Nothing runs this loop until it quits: its owner iterates it while it has use for it.
    m_api.quit = [](pa_mainloop_api*, int) {};
}

// Marking every event dead makes reap run each destroy callback before the vectors are destroyed.
ThreadLoop::~ThreadLoop() {
    for (auto& event : m_io) event->dead = true;
    for (auto& event : m_timers) event->dead = true;
    for (auto& event : m_defers) event->dead = true;
    m_dead_events = true;
    reap();
}

// Returns false only when ppoll fails with an error other than EINTR; an interrupted wait still
// dispatches and counts as a round.
bool ThreadLoop::iterate(Deadline deadline) {
    // Deferred work first, without waiting, as pa_mainloop does.
    if (std::any_of(m_defers.begin(), m_defers.end(), [](const auto& event) { return !event->dead && event->enabled; })) {
        dispatch_defers();
        reap();
        return true;
    }
    // The wait is capped by the earliest live timer, so a timer due before the caller's deadline
    // is not missed.
    Deadline wake = deadline;
    for (const auto& event : m_timers)
        if (!event->dead && event->due) wake = std::min(wake, *event->due);
    m_poll.clear();
    for (auto& event : m_io) {
        // polled links each io event to its pollfd slot; SIZE_MAX marks dead ones that got none.
        event->polled = event->dead ? SIZE_MAX : m_poll.size();
        if (!event->dead) m_poll.push_back({event->fd, poll_events(event->flags), 0});
    }
    // Time already past clamps to zero, so ppoll checks without blocking; 1.25 s left becomes {1,
    // 250000000}.
    const auto left = std::max(wake - Clock::now(), Clock::duration::zero());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
    if (::ppoll(m_poll.data(), m_poll.size(), &timeout, nullptr) < 0 && errno != EINTR) return false;

    // Timers run after every wait, whether it ended by timeout, readiness or a signal.
    dispatch_timers();
    // Events added by a callback wait for the next round; freed ones are skipped.
    const std::size_t count = m_io.size();
    for (std::size_t i = 0; i < count; ++i) {
        IoEvent& event = *m_io[i];
        // Checked again because a timer or an earlier io callback in this round may have freed the
        // event.
        if (event.dead || event.polled == SIZE_MAX) continue;
        const short revents = m_poll[event.polled].revents;
        if (revents != 0) event.callback(&m_api, handle(&event), event.fd, io_flags(revents), event.userdata);
    }
    reap();
    return true;
}

// The count is taken first, so defer events added by a callback run no earlier than the next
// round.
void ThreadLoop::dispatch_defers() {
    const std::size_t count = m_defers.size();
    for (std::size_t i = 0; i < count; ++i) {
        DeferEvent& event = *m_defers[i];
        if (!event.dead && event.enabled) event.callback(&m_api, handle(&event), event.userdata);
    }
}

// now is read once, so a timer that its callback restarts at an already-past time waits for the
// next round instead of firing again in this pass.
void ThreadLoop::dispatch_timers() {
    const Deadline now = Clock::now();
    const std::size_t count = m_timers.size();
    for (std::size_t i = 0; i < count; ++i) {
        TimeEvent& event = *m_timers[i];
        if (event.dead || !event.due || *event.due > now) continue;
        event.due.reset();  // a timer fires once; its callback may restart it
        // Copied so the callback gets a stable pointer even if it restarts the timer and changes
        // requested.
        const timeval requested = event.requested;
        event.callback(&m_api, handle(&event), &requested, event.userdata);
    }
}

void ThreadLoop::reap() {
    if (!m_dead_events) return;
    // Cleared before reaping, so destroy callbacks that free further events set it again and the
    // next reap collects them.
    m_dead_events = false;
    reap_dead(&m_api, m_io);
    reap_dead(&m_api, m_timers);
    reap_dead(&m_api, m_defers);
}

}  // namespace quarn::platform::pulse
