#pragma once
// A live session's whole life on a headless application: the manager managed as start-up does,
// a scripted WebSocket provider, and readers of live-translation-event.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "host/host_test_support.h"
#include "live_translation/session_lifecycle.h"
#include "support/eventually.h"
#include "support/websocket_server.h"

namespace quarn::live_translation::testing {

using namespace std::chrono_literals;
using quarn::testing::ScriptedWebSocketServer;
using quarn::testing::WebSocketScript;
using quarn::testing::WebSocketStep;

// A final recognised result of the direct protocol.
inline std::string recognized(std::string_view text, std::uint64_t start_ms, std::uint64_t end_ms) {
    return nlohmann::json{{"method", "recognizedResult"}, {"asr", text}, {"startTs", start_ms}, {"endTs", end_ms},
                          {"taskId", std::string(text)}}
        .dump();
}

class LiveSessionTest : public ::testing::Test {
protected:
    LiveSessionTest() {
        m_app.app.manage(manager);
        m_app.app.listen(kEventName, [events = m_events](const host::EmittedEvent& event) {
            std::lock_guard lock(events->mutex);
            events->payloads.push_back(nlohmann::json::parse(host::to_json_text_lossy(event.payload)));
        });
    }
    ~LiveSessionTest() override {
        // Sessions still running end with their engines before the application goes.
        if (auto session = manager->take()) session->keep_capturing.store(false);
        manager->runner().threads->stop_all();
        m_server.reset();
    }

    const host::AppHandle& app() const { return m_app.app; }
    void set_options(LifecycleOptions options) { manager->runner().options = std::make_shared<LifecycleOptions>(std::move(options)); }

    // Plays `steps` to every connection.
    void serve(std::vector<WebSocketStep> steps) {
        m_server = std::make_unique<ScriptedWebSocketServer>(
            [steps](const quarn::testing::RecordedRequest&) { return WebSocketScript::play(steps); });
    }
    // Plays the steps `make` gives each connection afresh.
    void serve_each(std::function<std::vector<WebSocketStep>()> make) {
        m_server = std::make_unique<ScriptedWebSocketServer>(
            [make = std::move(make)](const quarn::testing::RecordedRequest&) { return WebSocketScript::play(make()); });
    }
    ScriptedWebSocketServer& server() { return *m_server; }

    nlohmann::json connection(std::string_view source) const {
        return {{"source", source}, {"url", m_server->url("/live")}, {"provider", "direct"}};
    }
    StartRequest start_request(std::string id, nlohmann::json connections, std::vector<std::string> sources = {"mic"}) {
        nlohmann::json request{{"sessionId", id},   {"title", " Weekly "}, {"sourceLanguage", "en"},
                               {"targetLanguage", "zh"}, {"epoch", 1}, {"connections", connections},
                               {"audioSources", sources}};
        return json::decode_value<StartRequest>(request).value();
    }
    ResumeRequest resume_request(std::string id, std::uint32_t epoch, nlohmann::json connections) {
        return json::decode_value<ResumeRequest>({{"sessionId", id}, {"epoch", epoch}, {"connections", connections}}).value();
    }

    std::vector<nlohmann::json> events_of(std::string_view type) const {
        std::lock_guard lock(m_events->mutex);
        std::vector<nlohmann::json> found;
        for (const auto& payload : m_events->payloads)
            if (payload.value("type", "") == type) found.push_back(payload);
        return found;
    }
    std::vector<std::string> states() const {
        std::vector<std::string> names;
        for (const auto& event : events_of("state")) names.push_back(event["snapshot"]["state"]);
        return names;
    }
    bool wait_for_state(std::string_view state, std::chrono::milliseconds limit = 10s) const {
        return quarn::testing::eventually(
            [&] {
                const auto names = states();
                return std::ranges::find(names, state) != names.end();
            },
            limit);
    }
    // The completed event's session, or an error event's message.
    nlohmann::json wait_for_outcome(std::chrono::milliseconds limit = 20s) const {
        nlohmann::json outcome;
        quarn::testing::eventually(
            [&] {
                if (auto done = events_of("completed"); !done.empty()) return outcome = done.back()["session"], true;
                for (const auto& error : events_of("error"))
                    if (error["source"].is_null()) return outcome = error["message"], true;
                return false;
            },
            limit);
        return outcome;
    }

    host::testing::HeadlessApp m_app;
    std::shared_ptr<LiveTranslationManager> manager = std::make_shared<LiveTranslationManager>();

private:
    struct Events {
        std::mutex mutex;
        std::vector<nlohmann::json> payloads;
    };
    std::shared_ptr<Events> m_events = std::make_shared<Events>();
    std::unique_ptr<ScriptedWebSocketServer> m_server;
};

}  // namespace quarn::live_translation::testing
