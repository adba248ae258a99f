// The audio route between the capture side and a stream task, the task's handle, and the
// system's stream clock.

#include "live_translation/streams.h"

namespace quarn::live_translation {

// Carries audio from the capture side to a stream task and tracks when that task is done.
// AudioRoute is a mutex-guarded queue: push and push_end append items, sender_gone (called by
// AudioRouteSender's destructor) records that the sending side is gone, and each then runs the
// waker with the lock released. The consumer polls take, which gives nullopt while the queue is
// empty and the sender lives, and an end item every time once an end has been taken or the empty
// queue's sender is gone. StreamControl is a finished flag with a condition variable for timed
// waits, and StreamClock::system shares one steady-clock instance.
void AudioRoute::push(AudioChunk chunk) {
    std::unique_lock lock(m_mutex);
    m_items.push_back({false, std::move(chunk)});
    wake(lock);
}

void AudioRoute::push_end() {
    std::unique_lock lock(m_mutex);
    m_items.push_back({true, {}});
    wake(lock);
}

void AudioRoute::sender_gone() {
    std::unique_lock lock(m_mutex);
    m_sender_gone = true;
    wake(lock);
}

std::optional<AudioRoute::Item> AudioRoute::take() {
    std::lock_guard lock(m_mutex);
    if (m_ended) return Item{true, {}};
    if (m_items.empty()) {
        if (m_sender_gone) return Item{true, {}};
        return std::nullopt;
    }
    Item item = std::move(m_items.front());
    m_items.pop_front();
    m_ended = item.end_of_audio;
    return item;
}

void AudioRoute::set_waker(std::function<void()> waker) {
    std::lock_guard lock(m_mutex);
    m_waker = std::move(waker);
}

// The waker only signals; it never calls back into the route.
void AudioRoute::wake(std::unique_lock<std::mutex>& lock) {
    auto waker = m_waker;
    lock.unlock();
    if (waker) waker();
}

AudioRouteSender::~AudioRouteSender() { m_route->sender_gone(); }

void StreamControl::mark_finished() {
    std::lock_guard lock(m_mutex);
    m_finished = true;
    m_changed.notify_all();
}

bool StreamControl::finished() const {
    std::lock_guard lock(m_mutex);
    return m_finished;
}

bool StreamControl::wait_finished(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [this] { return m_finished; });
}

namespace {

class SystemStreamClock final : public StreamClock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    Duration wall(Duration span) const override { return span; }
};

}  // namespace

std::shared_ptr<const StreamClock> StreamClock::system() {
    static const auto clock = std::make_shared<SystemStreamClock>();
    return clock;
}

}  // namespace quarn::live_translation
