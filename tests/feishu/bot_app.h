/*
 * Test fixture for the Feishu bot. It wires the bot's commands to the fake platform, a test CA and
 * an in-memory credential store, launches the app and records state and bot events. It also offers
 * helpers to call commands, wait for states and read or write the config file and the stored
 * secret. services() builds the wiring and is virtual, so subclasses can change endpoints or
 * timeouts before SetUp registers the commands. Calls go through the app's invoke path and block
 * on a promise until the reply arrives.
 */
#pragma once
// Start-up on the headless host with the bot's module bound to an in-memory credential store and
// the fake open platform; the events the bot emits are kept in order.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "fake_platform.h"
#include "feishu/feishu.h"
#include "platform/credential_store.h"
#include "shell/startup_test_support.h"
#include "store/secrets.h"
#include "support/eventually.h"

namespace quarn::feishu::testing {

namespace fs = std::filesystem;
using shell::ReplyOutcome;

struct SeenEvent {
    std::string name;
    FakeJson payload;  // keys sorted: compare member order on `text`
    std::string text;  // the payload as the windows got it
};

class BotApp : public shell::testing::LaunchedApp {
public:
    // Every test starts with cli_app known to the fake platform under app-secret, the pair that
    // configure() and enable() use.
    BotApp() { platform.add_app("cli_app", "app-secret"); }
    ~BotApp() override {
        // Finished only when launched, since SetUp can fail before the launch.
        if (launched()) finish();
    }

    virtual FeishuServices services() {
        // The raw pointer stays valid because the fixture holds the shared store for its whole
        // life.
        FeishuServices made{.credentials = credentials.get()};
        made.endpoints.open_platform = platform.base_url();
        // The fake platform's certificate comes from this CA, so the client is given its PEM as an
        // extra root.
        made.extra_ca_pem = ca.certificate_pem();
        made.connect_timeout = std::chrono::milliseconds(2'000);
        made.request_timeout = std::chrono::milliseconds(5'000);
        return made;
    }

    void SetUp() override {
        // Commands are registered with the services before the app launches.
        register_commands_with(*registry, services());
        ASSERT_TRUE(launch());
        // The empty name listens to every event; only state and bot events are kept, each both
        // parsed and as the dumped text the windows received.
        app().listen("", [this](const host::EmittedEvent& event) {
            if (event.event != kStateEvent && event.event != kBotEvent) return;
            // The lock pairs with events(), which copies the list under the same mutex.
            std::lock_guard lock(m_events_lock);
            m_events.push_back({event.event, FakeJson::parse(event.payload.dump()), event.payload.dump()});
        });
    }

    const host::AppHandle& app() const { return application().app; }
    std::shared_ptr<FeishuHandle> handle() const { return app().state<FeishuHandle>(); }

    ReplyOutcome call(const std::string& command, json::Json body = json::Json::object()) {
        // Held by a shared pointer so the reply callback can fulfil the promise while wait_for
        // blocks on its future.
        auto answered = std::make_shared<std::promise<ReplyOutcome>>();
        auto future = answered->get_future();
        application().invoke_path.invoke(
            shell::Call{command, std::move(body), {}, "main", shell::testing::waiting_reply(command, answered)}, true);
        return shell::testing::wait_for(future);
    }
    // The answer's value; fails the test when the call failed.
    FakeJson ok(const std::string& command, json::Json body = json::Json::object()) {
        ReplyOutcome outcome = call(command, std::move(body));
        EXPECT_TRUE(outcome.ok) << command << ": " << outcome.json;
        return FakeJson::parse(outcome.json);
    }
    // The error text; fails the test when the call succeeded.
    std::string error(const std::string& command, json::Json body = json::Json::object()) {
        ReplyOutcome outcome = call(command, std::move(body));
        EXPECT_FALSE(outcome.ok) << command << ": " << outcome.json;
        // Parsed without exceptions, so a reply that is not JSON comes back as its raw text.
        auto text = FakeJson::parse(outcome.json, nullptr, false);
        return text.is_string() ? text.get<std::string>() : outcome.json;
    }

    // A configured app with its secret stored and the target chat set.
    void configure(std::string target_chat = "oc_team") {
        ok("feishu_config_save",
           {{"config", {{"appId", "cli_app"}, {"targetChatId", std::move(target_chat)}}}, {"secret", "app-secret"}});
    }

    // A configured app, enabled: the bot starts.
    void enable(std::string app_id = "cli_app", std::string secret = "app-secret") {
        ok("feishu_config_save",
           {{"config", {{"appId", std::move(app_id)}, {"targetChatId", "oc_team"}, {"enabled", true}}}, {"secret", std::move(secret)}});
    }
    // The states published so far, in order.
    std::vector<std::string> states() const {
        std::vector<std::string> seen;
        for (const auto& event : events_named(kStateEvent)) seen.push_back(event.payload["state"]);
        return seen;
    }
    // Waits until the latest published state is `state`; the payload of that event.
    FakeJson await_state(const std::string& state, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        FakeJson last;
        // Polls until the newest state event has the wanted state; on timeout the expectation
        // fails and the last payload seen is still returned.
        const bool reached = quarn::testing::eventually(
            [&] {
                auto published = events_named(kStateEvent);
                if (published.empty()) return false;
                last = published.back().payload;
                return last["state"] == state;
            },
            limit);
        EXPECT_TRUE(reached) << "waited for " << state << ", last: " << last.dump();
        return last;
    }

    std::vector<SeenEvent> events() const {
        std::lock_guard lock(m_events_lock);
        // A copy, so callers can iterate without holding the lock.
        return m_events;
    }
    std::vector<SeenEvent> events_named(std::string_view name) const {
        std::vector<SeenEvent> named;
        for (auto& event : events())
            if (event.name == name) named.push_back(event);
        return named;
    }

    // The config lives at data/com.quarn.vellumkit/feishu/config.json under the test root.
    fs::path data_dir() const { return root / "data" / "com.quarn.vellumkit"; }
    fs::path config_file() const { return data_dir() / "feishu" / "config.json"; }
    void write_config_file(const std::string& text) const {
        fs::create_directories(config_file().parent_path());
        std::ofstream(config_file(), std::ios::binary) << text;
    }
    std::string config_text() const {
        std::ifstream in(config_file(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::optional<std::string> stored_secret() const {
        return credentials->stored(std::string(secrets::kFeishuAppSecretAccount));
    }

    // Declared before platform because platform is built from it, and members are initialised in
    // declaration order.
    quarn::testing::TestCa ca = quarn::testing::TestCa::create();
    FakeOpenPlatform platform{ca};
    std::shared_ptr<platform::MemoryCredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>();

private:
    mutable std::mutex m_events_lock;
    std::vector<SeenEvent> m_events;
};

}  // namespace quarn::feishu::testing
