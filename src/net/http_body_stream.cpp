// Reading an open transfer's body as it arrives, with the pause that keeps a slow reader's
// memory bounded.

#include "net/http_body_stream.h"

namespace quarn::net {

bool HttpBodyStream::State::offer(std::string_view piece) {
    std::unique_lock lock(mutex);
    // A reader already waiting gets the piece directly, bypassing the queue and the window. Its
    // callback runs after unlocking, so it may call read() again without deadlocking.
    if (waiting) {
        auto done = std::move(waiting);
        waiting = nullptr;
        lock.unlock();
        done(std::optional<std::string>(std::in_place, piece));
        return true;
    }
    // The check comes before adding, so the queue may pass the window by one piece. A refused
    // piece is not stored.
    if (queued_bytes >= kStreamWindow) {
        paused = true;
        return false;
    }
    pieces.emplace_back(piece);
    queued_bytes += piece.size();
    return true;
}

void HttpBodyStream::State::finish(std::optional<HttpError> error) {
    std::unique_lock lock(mutex);
    ended = true;
    failure = std::move(error);
    // With no reader waiting, read() later finds the outcome through ended and failure.
    if (!waiting) return;
    auto done = std::move(waiting);
    waiting = nullptr;
    Piece outcome = failure ? Piece(std::unexpected(*failure)) : Piece(std::nullopt);
    lock.unlock();
    done(std::move(outcome));
}

bool HttpBodyStream::State::is_paused() {
    std::lock_guard lock(mutex);
    return paused;
}

HttpBodyStream::HttpBodyStream(std::shared_ptr<State> state) : m_state(std::move(state)) {}

// Cancelling an id the engine no longer runs does nothing there.
HttpBodyStream::~HttpBodyStream() { cancel(); }

void HttpBodyStream::read(ReadDone done) {
    State& state = *m_state;
    std::unique_lock lock(state.mutex);
    Piece outcome = std::nullopt;
    bool answer_now = true;
    // Queued pieces are drained before a failure is reported, so data that arrived before an error
    // is still delivered.
    if (!state.pieces.empty()) {
        outcome = std::move(state.pieces.front());
        state.pieces.pop_front();
        state.queued_bytes -= (*outcome)->size();
    } else if (state.failure) {
        outcome = std::unexpected(*state.failure);
    } else if (!state.ended) {
        state.waiting = std::move(done);
        answer_now = false;
    }
    // The transfer goes on once the reader has caught up with half of what made it wait.
    const bool resume = state.paused && state.queued_bytes <= kStreamWindow / 2;
    if (resume) state.paused = false;
    lock.unlock();
    // Called outside the lock. With the 1 MiB window, the transfer resumes once 512 KiB or less is
    // queued.
    if (resume) resume_transfer(*state.link, state.id);
    if (answer_now) done(std::move(outcome));
}

void HttpBodyStream::cancel() { cancel_transfer(*m_state->link, m_state->id); }

}  // namespace quarn::net
