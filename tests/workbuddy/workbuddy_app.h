#pragma once
// The application with the WorkBuddy module on the headless host, reaching a scripted HTTPS fake
// of the service: the service's host names lead to the fake on 127.0.0.1 (the clients'
// connect-to mapping), whose certificate the test CA signed for those names.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/startup_test_support.h"
#include "support/eventually.h"
#include "support/http_server.h"
#include "support/test_ca.h"
#include "windows/windows.h"
#include "workbuddy/workbuddy.h"

namespace quarn::workbuddy::testing {

using quarn::testing::HttpReply;
using quarn::testing::HttpRoute;
using quarn::testing::RecordedRequest;
using quarn::testing::ScriptedHttpServer;
using shell::ReplyOutcome;
using Parsed = nlohmann::ordered_json;  // members in the order sent

inline const ServiceHosts kHosts{"app.workbuddy.test", "workbuddy.test", "agents.test", "sandbox.test"};
// Names the fake answers for, each reached through the connect-to mapping.
inline const std::vector<std::string> kServedHosts{"app.workbuddy.test", "acp.workbuddy.test", "deep.run.agents.test",
                                                   "box.sandbox.test"};

class WorkBuddyApp : public shell::testing::LaunchedApp {
protected:
    ~WorkBuddyApp() override {
        if (launched()) finish();
    }

    // The fake with `route`, then the application that reaches it; a fake that does not start fails.
    void start(HttpRoute route) {
        server.emplace(std::move(route), ca.issue(kServedHosts));
        Service service;
        service.hosts = kHosts;
        service.client.extra_ca_pem = ca.certificate_pem();
        for (const auto& name : kServedHosts) service.client.connect_to.push_back({name, 443, "127.0.0.1", server->port()});
        // Reaches the fake too, which has no certificate for it.
        service.client.connect_to.push_back({"stranger.workbuddy.test", 443, "127.0.0.1", server->port()});
        register_commands_with(*registry, service);
        ASSERT_TRUE(launch());
        // Not a copy of the handle: the handle keeps its handler, which would keep the handle.
        app().set_window_event_handler([this](const host::WindowEvent& event) { return windows::on_window_event(app(), event); });
    }

    const host::AppHandle& app() const { return application().app; }
    std::shared_ptr<WorkBuddyAcpState> state() const { return app().state<WorkBuddyAcpState>(); }

    ReplyOutcome call(const std::string& command, json::Json body, std::string window = "main") {
        auto answered = std::make_shared<std::promise<ReplyOutcome>>();
        auto future = answered->get_future();
        application().invoke_path.invoke(
            shell::Call{command, std::move(body), {}, std::move(window), shell::testing::waiting_reply(command, answered)},
            true);
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << command << " gave no answer within 60 s";
            return {};
        }
        return future.get();
    }
    static Parsed value_of(const ReplyOutcome& outcome) { return Parsed::parse(outcome.json); }
    static std::string error_json(std::string_view text) { return Parsed(std::string(text)).dump(); }

    // workbuddy_acp_open from `window` into channel `channel`.
    ReplyOutcome open(const std::string& url, std::uint32_t channel, std::string window = "main",
                      std::string token = "acp-token") {
        return call("workbuddy_acp_open",
                    {{"url", url}, {"token", token}, {"onEvent", fmt::format("__CHANNEL__:{}", channel)}}, std::move(window));
    }

    // What the window received on the channel so far, in order.
    std::vector<Parsed> messages(const std::string& window, std::uint32_t channel) const {
        std::vector<Parsed> found;
        const std::string prefix = fmt::format("{}:", channel);
        for (const auto& record : windows->records()) {
            if (record.action != "channel" || record.label != window || !record.detail.starts_with(prefix)) continue;
            EXPECT_EQ(record.detail, prefix + std::to_string(found.size())) << "indices in order";
            found.push_back(Parsed::parse(record.payload));
        }
        return found;
    }
    // Waits (bounded) until the channel's last message is of this kind.
    bool ends_with(const std::string& window, std::uint32_t channel, std::string_view kind) const {
        return quarn::testing::eventually([&] {
            auto got = messages(window, channel);
            return !got.empty() && got.back()["kind"] == kind;
        });
    }
    // The bytes of every chunk, joined.
    static std::string joined_chunks(const std::vector<Parsed>& messages) {
        std::string bytes;
        for (const auto& message : messages)
            if (message["kind"] == "chunk")
                for (const auto& byte : message["bytes"]) bytes += static_cast<char>(byte.get<int>());
        return bytes;
    }

    quarn::testing::TestCa ca = quarn::testing::TestCa::create();
    std::optional<ScriptedHttpServer> server;
};

// An event stream that stays open after its first piece.
inline HttpReply held_stream(std::string first, std::string connection_id = "conn-1") {
    HttpReply reply;
    reply.raw = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nacp-connection-id: {}\r\n"
                            "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n",
                            connection_id, first.size(), first);
    reply.after = HttpReply::After::hold;
    return reply;
}

}  // namespace quarn::workbuddy::testing
