#pragma once
// The recording card's commands bound on a headless application with the simulated central and an
// in-memory credential store, on a manual clock: the card's waits of 0.5 s to 35 s take no time.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "host/headless_window_host.h"
#include "platform/ble_simulated_card.h"
#include "platform/credential_store.h"
#include "platform/paths.h"
#include "recording_card/manager.h"
#include "recording_card/recording_card.h"
#include "shell/shell_test_support.h"
#include "shell/startup.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace quarn::recording_card::testing {

using namespace std::chrono_literals;
using quarn::testing::eventually;
using shell::ReplyOutcome;
using platform::SimulatedCard;
using platform::SimulatedCardOptions;
namespace fs = std::filesystem;

class CardApp : public ::testing::Test {
protected:
    CardApp() {
        app.manage(std::make_shared<shell::RunningServices>());
        register_commands_with(*registry, CardEnvironment{central, &credentials});
        shell::manage_provided_state(app, *registry, RecordingCardManager::kStateName);
        dispatcher.emplace(app, registry);
        app.listen(kCardEvent, [this](const host::EmittedEvent& event) {
            std::lock_guard lock(m_events_mutex);
            m_events.push_back(event.payload);
        });
    }
    // Exits as the program does: the card's tasks end before the runtime stops.
    ~CardApp() override {
        if (auto services = app.state<shell::RunningServices>()) services->stop_all();
        EXPECT_EQ(manager()->running_tasks(), 0u);
        EXPECT_EQ(clock.pending_timers(), 0u);
        runtime->shutdown();
    }

    std::shared_ptr<RecordingCardManager> manager() const { return app.state<RecordingCardManager>(); }
    fs::path data_dir() const { return root.path() / "data" / "com.quarn.vellumkit"; }
    fs::path collection_file() const { return data_dir() / "recording-card" / "index.json"; }

    // A call whose answer may need the clock moved first.
    std::future<ReplyOutcome> start_call(const std::string& command, json::Json body = json::Json::object()) {
        auto answered = std::make_shared<std::promise<ReplyOutcome>>();
        auto future = answered->get_future();
        shell::Call call{command, std::move(body), {}, "main", shell::testing::waiting_reply(command, answered)};
        EXPECT_TRUE(dispatcher->dispatch(std::move(call))) << command;
        return future;
    }
    ReplyOutcome call(const std::string& command, json::Json body = json::Json::object()) {
        auto future = start_call(command, std::move(body));
        return shell::testing::wait_for(future);
    }
    // The answer's value; a rejection fails the test.
    json::Json value(const std::string& command, json::Json body = json::Json::object()) {
        auto outcome = call(command, std::move(body));
        EXPECT_TRUE(outcome.ok) << command << ": " << outcome.json;
        return outcome.json.empty() ? json::Json() : json::Json::parse(outcome.json);
    }
    // The rejection's text; an answer fails the test.
    std::string error(const std::string& command, json::Json body = json::Json::object()) {
        auto outcome = call(command, std::move(body));
        EXPECT_FALSE(outcome.ok) << command << " answered " << outcome.json;
        return outcome.json.empty() ? std::string() : json::Json::parse(outcome.json).get<std::string>();
    }
    json::Json state() { return value("recording_card_state"); }

    std::vector<host::Json> events() const {
        std::lock_guard lock(m_events_mutex);
        return m_events;
    }
    std::vector<host::Json> events_of(std::string_view type) const {
        std::vector<host::Json> found;
        for (auto& event : events())
            if (event["type"] == type) found.push_back(event);
        return found;
    }
    bool wait_for_events(std::string_view type, std::size_t count) {
        return eventually([&] { return events_of(type).size() >= count; });
    }
    void clear_events() {
        std::lock_guard lock(m_events_mutex);
        m_events.clear();
    }

    std::shared_ptr<SimulatedCard> add_card(SimulatedCardOptions options = {}) {
        auto card = SimulatedCard::create(std::move(options));
        adapter->add_device(card->device());
        return card;
    }
    void set_code(const std::string& code) {
        ASSERT_TRUE(call("recording_card_set_manufacturer_code", {{"code", code}}).ok);
    }

    // One pass of the scan poller, which waits 500 ms before each. `waiting` counts the timers
    // that are pending while everything waits (the poller's and any session's).
    void poll_once(std::size_t waiting = 1) {
        ASSERT_TRUE(clock.wait_for_timers(waiting));
        const std::size_t before = adapter->listings();
        clock.advance(500ms);
        ASSERT_TRUE(eventually([&] { return adapter->listings() > before; }));
        ASSERT_TRUE(clock.wait_for_timers(waiting)) << "the pass did not end";
    }
    // After a scan stop: the poller's next pass finds the flag clear and ends.
    void end_poller() {
        const std::size_t running = manager()->running_tasks();
        ASSERT_TRUE(clock.wait_for_timers(1));
        clock.advance(500ms);
        ASSERT_TRUE(eventually([&] { return manager()->running_tasks() == running - 1; })) << "the poller goes on";
    }
    // Starts a scan and lets the poller list what is in range.
    void scan() {
        ASSERT_TRUE(call("recording_card_scan_start").ok);
        poll_once();
    }
    json::Json discovered(const std::shared_ptr<SimulatedCard>& card) {
        const json::Json listed = state();
        for (auto& device : listed["discovered"])
            if (device["id"] == platform::format_ble_address(card->options().address)) return device;
        ADD_FAILURE() << "the card is not listed";
        return {};
    }
    // Lists the card with a scan that is stopped again, so that only the session's timers remain.
    json::Json listed_quietly(const std::shared_ptr<SimulatedCard>& card) {
        scan();
        EXPECT_TRUE(call("recording_card_scan_stop").ok);
        end_poller();
        return discovered(card);
    }
    // Scans, connects and waits until the session is ready; the scan goes on.
    json::Json connect(const std::shared_ptr<SimulatedCard>& card) {
        scan();
        const std::size_t ready = events_of("connection").size() + 1;
        auto answer = value("recording_card_connect", {{"device", discovered(card)}});
        EXPECT_TRUE(eventually([&] { return events_of("connection").size() >= ready; })) << "the session never got ready";
        return answer;
    }

    // Sets the code, lists the card with a stopped scan, connects and waits until the session is
    // ready: afterwards only the session's 2-s check waits on the clock.
    void connect_ready(const std::shared_ptr<SimulatedCard>& card) {
        set_code(card->options().manufacturer_code);
        const json::Json device = listed_quietly(card);
        const std::size_t ready = events_of("connection").size() + 1;
        auto outcome = call("recording_card_connect", {{"device", device}});
        ASSERT_TRUE(outcome.ok) << outcome.json;
        ASSERT_TRUE(eventually([&] { return events_of("connection").size() >= ready; })) << "the session never got ready";
    }
    // The texts the host wrote to the card after pairing and the first queries.
    std::vector<std::string> commands_after_setup(const std::shared_ptr<SimulatedCard>& card) {
        auto texts = card->written_texts();
        return texts.size() > 4 ? std::vector<std::string>(texts.begin() + 4, texts.end()) : std::vector<std::string>{};
    }

    core::ManualClock clock;
    core::ScopedClock scoped_clock{clock};
    quarn::testing::TempDir root{"quarn-card"};
    std::shared_ptr<host::HeadlessWindowHost> windows = std::make_shared<host::HeadlessWindowHost>();
    std::shared_ptr<core::Runtime> runtime =
        std::make_shared<core::Runtime>(core::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4});
    host::AppHandle app{host::AppOptions{platform::make_fixed_paths(root.path()), windows, runtime}};
    std::shared_ptr<platform::SimulatedBleCentral> central = std::make_shared<platform::SimulatedBleCentral>();
    std::shared_ptr<platform::SimulatedBleAdapter> adapter = central->add_adapter();
    platform::MemoryCredentialStore credentials;
    std::shared_ptr<shell::Registry> registry = std::make_shared<shell::Registry>();
    std::optional<shell::Dispatcher> dispatcher;

private:
    mutable std::mutex m_events_mutex;
    std::vector<host::Json> m_events;
};

}  // namespace quarn::recording_card::testing
