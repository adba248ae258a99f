/*
 * Gives every live-translation test a headless application, a session folder inside it, and a
 * fixed session start with id "s1", title "Weekly" and languages en to zh. The fixture subscribes
 * to the live translation event when it is built and records each payload's JSON text under a
 * mutex. events, events_of_type and stream_states parse those texts afresh on each call, so they
 * show every event sent so far in order. clear_events empties the record.
 */
#pragma once
// A live session in a fresh folder on a headless application, and readers of the events it sends.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/host_test_support.h"
#include "live_translation/live_translation.h"

namespace quarn::live_translation::testing {

// The fixed start that the tests check against. The direct protocol tests use start_unix_ms to
// build wall-clock stamps, and the finalize tests expect started_at in records.
inline LiveSessionStart session_start(const std::filesystem::path& folder, bool dual_channel = true) {
    LiveSessionStart start;
    start.session_id = "s1";
    start.title = "Weekly";
    start.source_language = "en";
    start.target_language = "zh";
    start.started_at = "2026-01-02T03:04:05.678Z";
    start.start_unix_ms = 1'767'323'045'678;
    start.folder = folder;
    start.epoch = 1;
    start.dual_channel = dual_channel;
    return start;
}

class LiveTest : public ::testing::Test {
protected:
    // Every session made here shares one folder and id "s1", so a later session's files go where
    // an earlier one's did.
    std::shared_ptr<LiveSession> make_session(bool dual_channel = true) {
        return std::make_shared<LiveSession>(session_start(folder(), dual_channel));
    }
    std::filesystem::path folder() const { return m_app.root / "session"; }
    const host::AppHandle& app() const { return m_app.app; }

    // The texts of live-translation-event as they go out, in the order sent.
    std::vector<std::string> event_texts() const {
        std::lock_guard lock(m_events->mutex);
        return m_events->texts;
    }
    void clear_events() {
        std::lock_guard lock(m_events->mutex);
        m_events->texts.clear();
    }
    std::vector<nlohmann::json> events() const {
        std::vector<nlohmann::json> payloads;
        // Parsing throws if a payload text is not valid JSON.
        for (const auto& text : event_texts()) payloads.push_back(nlohmann::json::parse(text));
        return payloads;
    }
    std::vector<nlohmann::json> events_of_type(std::string_view type) const {
        std::vector<nlohmann::json> payloads;
        for (auto& payload : events())
            if (payload.value("type", "") == type) payloads.push_back(std::move(payload));
        return payloads;
    }

    // The states of the streamState events, in order.
    std::vector<std::string> stream_states() const {
        std::vector<std::string> states;
        for (const auto& event : events_of_type("streamState")) states.push_back(event["state"]);
        return states;
    }

    // Held through a shared_ptr so the listener lambda keeps the record alive however long the
    // application holds it.
    struct Events {
        std::mutex mutex;
        std::vector<std::string> texts;
    };
    host::testing::HeadlessApp m_app;
    // This initializer runs after m_app is built, because m_app is declared first; that order is
    // needed, since the lambda subscribes on m_app.app.
    std::shared_ptr<Events> m_events = [this] {
        auto events = std::make_shared<Events>();
        m_app.app.listen(kEventName, [events](const host::EmittedEvent& event) {
            std::lock_guard lock(events->mutex);
            events->texts.push_back(host::to_json_text_lossy(event.payload));
        });
        return events;
    }();
};

}  // namespace quarn::live_translation::testing
