// An agent client on the official MCP SDK reads the user's data from the running application: the
// tool calls reach Quarn's own main window, whose front end answers them from the host's commands.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "frontend_app/app_session.h"
#include "support/free_port.h"
#include "support/mcp_sdk_client.h"
#include "support/session_bus.h"
#include "support/peer.h"

extern char** environ;

namespace quarn::host::gtk {
namespace {

using namespace testing;
using namespace std::chrono_literals;

::quarn::testing::Environment this_environment() {
    ::quarn::testing::Environment env;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        if (auto at = text.find('='); at != std::string_view::npos)
            env[std::string(text.substr(0, at))] = std::string(text.substr(at + 1));
    }
    return env;
}

TEST(FrontEndApplication, AnAgentReadsTheToDosThroughTheMainWindow) {
    GTK_SESSION_OR_SKIP(session);
    FRONT_END_OR_SKIP();
    if (!::quarn::testing::program_on_path("node")) QUARN_PEER_MISSING("node is not installed");
    ASSERT_TRUE(::quarn::testing::install_mcp_client()) << "npm ci of " << ::quarn::testing::mcp_client_dir() << " failed";
    // The endpoint's token is kept in the keyring.
    auto keyring = ::quarn::testing::start_unlocked_keyring(this_environment());
    ASSERT_TRUE(keyring) << keyring.error();
    auto started = start_once(*session);
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ(poll_page(*session, "main", "document.querySelector('.title-bar') !== null"), true)
        << "the main window never showed the front end";

    // The user keeps two to-dos and turns the endpoint on, as the main window would.
    const std::uint16_t port = ::quarn::testing::free_port();
    auto configured = in_page(*session, "main", R"(
        const invoke = window.__QUARN__.invoke;
        const open = await invoke('todo_save', { todo: { title: 'Ask the agent about the budget' } });
        const done = await invoke('todo_save', { todo: { title: 'Water the plants', completed: true } });
        const settings = await invoke('desktop_mcp_configure', { enabled: true, port: )" + std::to_string(port) + R"(, rotate: true });
        return { ids: [open.id, done.id], token: settings.token, enabled: settings.enabled };)");
    ASSERT_EQ(configured["enabled"], true) << configured.dump();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    const std::string token = configured["token"];

    auto call = [&](const std::string& tool, const std::string& arguments) {
        auto finished = ::quarn::testing::run_mcp_client({"call", url, token, tool, arguments}, 60s);
        EXPECT_EQ(finished.exit_code, 0) << finished.out;
        auto parsed = Json::parse(finished.out, nullptr, false);
        EXPECT_TRUE(parsed.is_object() && parsed.contains("result")) << finished.out;
        return parsed.is_object() ? parsed["result"] : Json();
    };
    Json open = call("list_local_todos", R"({"status":"open"})");
    ASSERT_TRUE(open["content"].is_array()) << open.dump();
    EXPECT_FALSE(open.contains("isError")) << open.dump();
    Json listed = Json::parse(open["content"][0]["text"].get<std::string>(), nullptr, false);
    ASSERT_TRUE(listed.is_object()) << open.dump();
    std::vector<std::string> titles;
    for (const auto& todo : listed["todos"]) titles.push_back(todo["title"]);
    EXPECT_EQ(titles, std::vector<std::string>{"Ask the agent about the budget"}) << listed.dump();

    // A call the front end refuses comes back as a tool error at once, not after the host's 30 s.
    const auto asked = std::chrono::steady_clock::now();
    Json refused = call("get_local_meeting", "{}");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
    EXPECT_EQ(refused["isError"], true) << refused.dump();
    EXPECT_EQ(refused["content"][0]["text"], "The argument \"id\" is required.") << refused.dump();

    in_page(*session, "main", R"(
        for (const id of )" + configured["ids"].dump() + R"() await window.__QUARN__.invoke('todo_delete', { id });
        await window.__QUARN__.invoke('desktop_mcp_configure', { enabled: false, port: )" + std::to_string(port) + R"(, rotate: false });
        return true;)");
}

}  // namespace
}  // namespace quarn::host::gtk
