/*
 * Shares one mutex-guarded state between a move-only sender and a receiver. The sender either
 * stores a value or only marks the state closed, and in both cases it then rings the waker. The
 * receiver rechecks the state after each wake until it finds a value, finds closure, or reaches
 * its deadline. The shared_ptr keeps the state alive for whichever end goes last.
 */
#pragma once
// A one-shot reply: the sending end answers once or is dropped unanswered (the receiver then sees
// the channel closed at once); the receiving end waits for either, bounded by its own limit.
// An answer to a receiver that stopped waiting is dropped without harm.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "recording_card/waker.h"

namespace quarn::recording_card {

// closed: the sender was destroyed or assigned over without sending; timed_out: the receiver's own
// limit passed first.
enum class ReplyEnd { closed, timed_out };

template <typename T>
using ReplyOutcome = std::variant<T, ReplyEnd>;

template <typename T>
struct ReplyState {
    explicit ReplyState(boost::asio::any_io_executor executor) : waker(std::move(executor)) {}
    std::mutex mutex;
    std::optional<T> value;
    bool closed = false;
    Waker waker;
};

template <typename T>
class ReplySender {
public:
    ReplySender() = default;
    explicit ReplySender(std::shared_ptr<ReplyState<T>> state) : m_state(std::move(state)) {}
    ReplySender(ReplySender&& other) noexcept = default;
    // Assigning over a sender first closes the channel it held, so that channel's receiver hears
    // closed instead of waiting out its limit.
    ReplySender& operator=(ReplySender&& other) noexcept {
        if (this != &other) {
            close();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;
    ~ReplySender() { close(); }

    void send(T value) {
        if (!m_state) return;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->value = std::move(value);
            m_state->closed = true;
        }
        m_state->waker.ring();
        // Releasing the state after sending makes the later destructor's close do nothing.
        m_state.reset();
    }

private:
    void close() {
        if (!m_state) return;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->closed = true;
        }
        m_state->waker.ring();
        m_state.reset();
    }
    std::shared_ptr<ReplyState<T>> m_state;
};

template <typename T>
class ReplyReceiver {
public:
    explicit ReplyReceiver(std::shared_ptr<ReplyState<T>> state) : m_state(std::move(state)) {}

    core::Task<ReplyOutcome<T>> receive(core::Duration limit) {
        const core::SteadyTime deadline = core::clock().steady_now() + limit;
        for (;;) {
            {
                std::lock_guard lock(m_state->mutex);
                // The value is tested first because send also sets closed; testing closed first
                // would lose the answer.
                if (m_state->value) co_return std::move(*m_state->value);
                if (m_state->closed) co_return ReplyEnd::closed;
            }
            const core::SteadyTime now = core::clock().steady_now();
            if (now >= deadline) co_return ReplyEnd::timed_out;
            // Waits at most the time left; any wake loops back to recheck the state and the
            // deadline.
            co_await m_state->waker.wait_for(deadline - now);
        }
    }

private:
    std::shared_ptr<ReplyState<T>> m_state;
};

template <typename T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel(boost::asio::any_io_executor executor) {
    auto state = std::make_shared<ReplyState<T>>(std::move(executor));
    return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace quarn::recording_card
