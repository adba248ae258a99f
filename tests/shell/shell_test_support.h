/*
 * Helpers that drive a Dispatcher on a headless application from tests. waiting_reply turns a
 * Reply into one that fulfils a shared promise, wait_for waits on its future for at most ten
 * seconds, and the dispatch overloads wrap each body kind into a Body before sending and waiting.
 * error_json gives the JSON text a failure is compared with.
 */
#pragma once
// Calls through the dispatcher on a headless application, waiting (bounded) for the answer.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "host/host_test_support.h"
#include "shell/shell.h"

namespace quarn::shell::testing {

// handled stays false when the dispatcher did not take the call; outcome is then
// default-constructed.
struct Answer {
    bool handled = false;
    ReplyOutcome outcome;
};

// Every managed state type of the table, as placeholders.
inline void manage_placeholder_states(const host::AppHandle& app) {
    // One empty type stands in for every state, so only the presence of each name is set up, not
    // its real type.
    struct Placeholder {};
    for (auto name : {"AppState", "LiveTranslationManager", "MeetingDetectorHandle", "RecordingCardManager",
                      "DesktopMcpState", "WorkBuddyAcpState"})
        app.manage(name, typeid(Placeholder), std::make_shared<Placeholder>());
}

inline Reply waiting_reply(const std::string& command, std::shared_ptr<std::promise<ReplyOutcome>> answered) {
    // The promise is held by shared pointer so the callback may run after the caller returns;
    // settling the same reply twice would make set_value throw std::future_error.
    return Reply(command, [answered](ReplyOutcome outcome) { answered->set_value(std::move(outcome)); });
}

inline ReplyOutcome wait_for(std::future<ReplyOutcome>& future) {
    // On timeout a non-fatal failure is recorded and a default outcome returned, so the test goes
    // on instead of hanging.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer within 10 s";
        return {};
    }
    return future.get();
}

inline Answer dispatch(const Dispatcher& dispatcher, const std::string& command, Body body,
                       std::optional<std::string> window = "main") {
    auto answered = std::make_shared<std::promise<ReplyOutcome>>();
    auto future = answered->get_future();
    Call call{command, std::move(body), {}, std::move(window), waiting_reply(command, answered)};
    // A call the dispatcher refuses is never waited on, and the Answer stays unhandled.
    if (!dispatcher.dispatch(std::move(call))) return {};
    return {true, wait_for(future)};
}

// Arguments as the reader gives them, built as a payload (host::Json), or raw bytes.
inline Answer dispatch(const Dispatcher& dispatcher, const std::string& command, json::Json body,
                       std::optional<std::string> window = "main") {
    return dispatch(dispatcher, command, Body(std::move(body)), std::move(window));
}
inline Answer dispatch(const Dispatcher& dispatcher, const std::string& command, const Json& body,
                       std::optional<std::string> window = "main") {
    // The host payload is converted into a reader-side json::Json before wrapping, so both
    // overloads take the same path.
    return dispatch(dispatcher, command, Body(json::Json(body)), std::move(window));
}
inline Answer dispatch(const Dispatcher& dispatcher, const std::string& command, Bytes body,
                       std::optional<std::string> window = "main") {
    return dispatch(dispatcher, command, Body(std::move(body)), std::move(window));
}

// Failures are compared as the JSON dump of their text, e.g. abc becomes "abc" with its quotes.
inline std::string error_json(std::string_view text) { return Json(std::string(text)).dump(); }

}  // namespace quarn::shell::testing
