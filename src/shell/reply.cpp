/*
 * Gives each call one shared answer state. Both settle and reject go through State::answer, where
 * an atomic exchange lets only the first outcome reach the sink. When the last copy is destroyed
 * and nothing answered, the call is rejected.
 */
#include <atomic>

#include <fmt/format.h>

#include "shell/shell.h"

namespace quarn::shell {

struct Reply::State {
    std::string command;
    Sink sink;
    std::atomic<bool> settled = false;

    void answer(ReplyOutcome outcome) {
        // exchange returns the old flag, so a later answer from any thread is dropped.
        if (settled.exchange(true)) return;
        sink(std::move(outcome));
    }

    ~State() {
        if (!settled) answer({false, host::to_json_text_lossy(fmt::format("command {} ended without an answer", command))});
    }
};

Reply::Reply(std::string command, Sink sink) : m_state(std::make_shared<State>()) {
    m_state->command = std::move(command);
    m_state->sink = std::move(sink);
}

void Reply::settle(Result<Json> result) const {
    if (!result) return reject(result.error());
    auto text = host::to_json_text(*result);
    if (!text) return reject(text.error());
    m_state->answer({true, std::move(*text)});
}

void Reply::reject(std::string_view error) const {
    m_state->answer({false, host::to_json_text_lossy(Json(std::string(error)))});
}

bool Reply::settled() const { return m_state->settled; }

}  // namespace quarn::shell
