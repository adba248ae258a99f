/*
 * Test fixtures that start the desktop MCP module on the headless host with an in-memory
 * credential store. McpApp registers the module's commands against that store, sends commands as a
 * chosen window and waits for each reply, and reads or writes the settings file under the test
 * root. send_raw sends one literal HTTP/1.1 request on a fresh connection and splits the answer
 * into status, head and body. McpEndpoint launches the app and enables the server on a free port.
 * It then records every request event and can answer through desktop_mcp_complete from a blocking
 * thread, and TearDown waits until those answers have finished.
 */
#pragma once
// Start-up on the headless host with the desktop MCP module bound to an in-memory credential store.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "desktop_mcp/desktop_mcp.h"
#include "platform/credential_store.h"
#include "shell/startup_test_support.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/raw_connection.h"

namespace quarn::desktop_mcp::testing {

namespace fs = std::filesystem;
using shell::ReplyOutcome;

class McpApp : public shell::testing::LaunchedApp {
protected:
    // Member initialisers run before this body, so credentials already exists when the commands
    // are bound to it.
    McpApp() { register_commands_with(*registry, *credentials); }
    // Before the credential store goes.
    ~McpApp() override {
        // Members are destroyed only after this body, so finishing here ends the app while
        // credentials is still alive.
        if (launched()) finish();
    }

    const host::AppHandle& app() const { return application().app; }
    std::shared_ptr<DesktopMcpState> state() const { return app().state<DesktopMcpState>(); }

    // The reply fulfils a promise that it shares ownership of, and this call blocks until the
    // command has answered.
    ReplyOutcome call(const std::string& command, json::Json body, std::string window = "main") {
        auto answered = std::make_shared<std::promise<ReplyOutcome>>();
        auto future = answered->get_future();
        application().invoke_path.invoke(
            shell::Call{command, std::move(body), {}, std::move(window), shell::testing::waiting_reply(command, answered)},
            true);
        return shell::testing::wait_for(future);
    }
    Json value_of(const ReplyOutcome& outcome) const { return Json::parse(outcome.json); }
    // An error reply's json is the message as a JSON string, e.g. "Invalid MCP settings" with its
    // quotes.
    static std::string error_json(std::string_view text) { return Json(std::string(text)).dump(); }

    fs::path data_dir() const { return root / "data" / "com.quarn.vellumkit"; }
    fs::path settings_file() const { return data_dir() / "desktop-mcp.json"; }
    void write_settings_file(const std::string& text) const {
        fs::create_directories(data_dir());
        // Binary mode writes the text byte for byte, so settings_text() can compare it exactly.
        std::ofstream(settings_file(), std::ios::binary) << text;
    }
    std::string settings_text() const {
        std::ifstream in(settings_file(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Shared so that the registered commands and the tests can both use the same store.
    std::shared_ptr<platform::MemoryCredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>();
};

struct RawAnswer {
    // Stays 0 when no head could be parsed from the answer.
    int status = 0;
    std::string head;  // status line and headers
    std::string body;
};

// One request on a connection of its own, exactly as given (Connection: close is added).
inline RawAnswer send_raw(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
    quarn::testing::RawConnection client(port);
    std::string request = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    // Content-Length always comes from the body. Connection: close makes the server end the
    // connection, which is what read_until_closed waits for.
    request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    client.send(request);
    std::string got = client.read_until_closed(std::chrono::seconds(40));
    RawAnswer answer;
    const auto end = got.find("\r\n\r\n");
    // A head needs at least 12 bytes, as in "HTTP/1.1 200", whose three status digits sit at
    // offsets 9 to 11.
    if (end == std::string::npos || got.size() < 12) return answer;
    answer.status = std::stoi(got.substr(9, 3));
    answer.head = got.substr(0, end);
    answer.body = got.substr(end + 4);
    return answer;
}

// An enabled endpoint on a free port, and a front end that answers tool calls through
// desktop_mcp_complete with what `answer` makes of each request (none: no answer).
class McpEndpoint : public McpApp {
protected:
    void SetUp() override {
        ASSERT_TRUE(launch());
        port = quarn::testing::free_port();
        // rotate false keeps the stored token, which is then read from the reply.
        auto configured = call("desktop_mcp_configure", {{"enabled", true}, {"port", port}, {"rotate", false}});
        ASSERT_TRUE(configured.ok) << configured.json;
        token = value_of(configured)["token"];
        app().listen(std::string(kRequestEvent), [this](const host::EmittedEvent& event) {
            Json request = event.payload;
            {
                std::lock_guard lock(m_mutex);
                m_requests.push_back(request);
            }
            // Without an answer function, or when it returns nullopt, the request is only recorded
            // and never completed.
            if (!answer) return;
            auto result = answer(request);
            if (!result) return;
            // Answered as the page would: a command of the main window, later, from elsewhere.
            ++m_answering;
            // request and result are captured by value because the event callback returns before
            // the blocking work runs.
            app().runtime().spawn_blocking([this, request, result = std::move(*result)] {
                auto done = call("desktop_mcp_complete", {{"requestId", request["requestId"]}, {"result", result}});
                EXPECT_TRUE(done.ok) << done.json;
                --m_answering;
            });
        });
    }

    // The answers under way finish before the application goes.
    void TearDown() override { EXPECT_TRUE(quarn::testing::eventually([&] { return m_answering == 0; })); }

    std::vector<std::pair<std::string, std::string>> good_headers() const {
        return {{"Host", "127.0.0.1:" + std::to_string(port)},
                {"Authorization", "Bearer " + token},
                {"Content-Type", "application/json"}};
    }
    RawAnswer post(const std::string& body, std::string target = "/mcp") const {
        return send_raw(port, "POST", target, good_headers(), body);
    }
    std::vector<Json> requests() const {
        std::lock_guard lock(m_mutex);
        // Returns a copy taken under the lock, since the event callback may append at the same
        // time.
        return m_requests;
    }

    std::uint16_t port = 0;
    std::string token;
    // Set by a test before it posts. It maps each request to a result, or nullopt for no answer.
    std::function<std::optional<Json>(const Json& request)> answer;

private:
    mutable std::mutex m_mutex;
    std::vector<Json> m_requests;
    // Atomic because the event callback raises it and blocking threads lower it.
    std::atomic<int> m_answering{0};
};

}  // namespace quarn::desktop_mcp::testing
