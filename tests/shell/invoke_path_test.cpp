/*
 * Tests InvokePath built over a Dispatcher and a shared Registry, with an access check that
 * records every call into checks and refuses any non-local caller and the key plugin:app|app_show.
 * Each test calls invoke(), which sends a Call with an empty object body from window "main" and
 * blocks until the reply settles, then compares the answer's JSON with a result or an error text.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "shell/shell_test_support.h"

namespace quarn::shell {
namespace {

using testing::error_json;

struct Checked {
    std::string label;
    bool local;
    std::string key;
};

class InvokePathTest : public ::testing::Test {
protected:
    host::testing::HeadlessApp h;
    std::shared_ptr<Registry> registry = std::make_shared<Registry>();
    // One entry per access check, in call order, holding the label, locality and key the path
    // passed.
    std::vector<Checked> checks;

    InvokePath path() {
        return InvokePath(Dispatcher(h.app, registry), registry,
                          [this](std::string_view label, bool local, std::string_view key) -> Result<void> {
                              checks.push_back({std::string(label), local, std::string(key)});
                              // Refusal uses the same text the tests expect from error_json, so a
                              // refused call is indistinguishable from any other ACL failure.
                              if (!local || key == "plugin:app|app_show")
                                  return fail(fmt::format("Command {} not allowed by ACL", key));
                              return {};
                          });
    }

    ReplyOutcome invoke(const InvokePath& p, const std::string& command, bool local = true) {
        auto answered = std::make_shared<std::promise<ReplyOutcome>>();
        auto future = answered->get_future();
        // The reply settles the shared promise, so the call may be answered on another thread;
        // wait_for bounds the wait.
        p.invoke(Call{command, json::Json::object(), {}, "main", testing::waiting_reply(command, answered)}, local);
        return testing::wait_for(future);
    }
};

TEST_F(InvokePathTest, ChecksAccessBeforeAnythingRuns) {
    bool ran = false;
    registry->bind("todo_list", [&](Invocation&) -> Result<Json> {
        ran = true;
        return Json::array();
    });
    auto p = path();
    // The non-local call is refused by the check, and the handler must not have run.
    EXPECT_EQ(invoke(p, "todo_list", false).json, error_json("Command todo_list not allowed by ACL"));
    EXPECT_FALSE(ran);
    EXPECT_EQ(invoke(p, "todo_list").json, "[]");
    EXPECT_TRUE(ran);
    // Two invokes give exactly two checks; the second, local one carries label "main" and the bare
    // command as key.
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[1].label, "main");
    EXPECT_TRUE(checks[1].local);
    EXPECT_EQ(checks[1].key, "todo_list");
}

TEST_F(InvokePathTest, RoutesPluginCommandsToTheirTable) {
    registry->bind_plugin_command("plugin:app|version", [](Call call) { call.reply.settle(Json("0.1.0")); });
    auto p = path();
    EXPECT_EQ(invoke(p, "plugin:app|version").json, R"("0.1.0")");
    // This name passes the check but has no bound plugin handler, so it answers as unavailable
    // rather than not found.
    EXPECT_EQ(invoke(p, "plugin:window|start_dragging").json,
              error_json("plugin:window|start_dragging is not available in this build yet"));
    // The check runs on plugin keys too, so a plugin route is refused before its table is
    // consulted.
    EXPECT_EQ(invoke(p, "plugin:app|app_show").json, error_json("Command plugin:app|app_show not allowed by ACL"));
}

TEST_F(InvokePathTest, UnknownNamesAreNotFound) {
    auto p = path();
    // Names that are neither bound nor plugin keys answer not found.
    EXPECT_EQ(invoke(p, "todo_listX").json, error_json("Command todo_listX not found"));
    EXPECT_EQ(invoke(p, "short").json, error_json("Command short not found"));
}

}  // namespace
}  // namespace quarn::shell
