#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/thread.h"
#include "shell/async_commands.h"
#include "shell/shell_test_support.h"

namespace quarn::shell {
namespace {

using testing::dispatch;
using testing::error_json;

TEST(Dispatcher, SyncCommandsRunOnTheCallingThreadAsyncOnesOnTheRuntime) {
    host::testing::HeadlessApp h;
    auto registry = std::make_shared<Registry>();
    std::thread::id sync_thread, async_thread;
    registry->bind("todo_list", [&](Invocation&) -> Result<Json> {
        sync_thread = std::this_thread::get_id();
        return Json::array();
    });
    std::promise<void> released;
    auto release = released.get_future().share();
    registry->bind("attachment_text", [&, release](Invocation& c) -> Result<Json> {
        async_thread = std::this_thread::get_id();
        // Held until the dispatcher has returned to the caller.
        if (release.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return fail("never released");
        return c.text("url");
    });
    Dispatcher dispatcher(h.app, registry);

    auto answer = dispatch(dispatcher, "todo_list", Json::object());
    EXPECT_EQ(answer.outcome.json, "[]");
    EXPECT_EQ(sync_thread, std::this_thread::get_id());

    auto answered = std::make_shared<std::promise<ReplyOutcome>>();
    auto future = answered->get_future();
    ASSERT_TRUE(dispatcher.dispatch(
        Call{"attachment_text", Json{{"url", "u"}}, {}, "main", testing::waiting_reply("attachment_text", answered)}));
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    released.set_value();
    auto outcome = testing::wait_for(future);
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.json, R"("u")");
    EXPECT_NE(async_thread, std::this_thread::get_id());
}

TEST(Dispatcher, AsyncDecodingFailuresArriveFromTheTask) {
    host::testing::HeadlessApp h;
    Dispatcher dispatcher(h.app, std::make_shared<Registry>());
    auto answer = dispatch(dispatcher, "attachment_save", Json{{"url", "u"}});
    EXPECT_EQ(answer.outcome.json, error_json("command attachment_save missing required key path"));
}

TEST(Dispatcher, ARepliesOnceWhateverTheHandlerDoes) {
    host::testing::HeadlessApp h;
    auto registry = std::make_shared<Registry>();
    registry->bind_deferred("todo_list", [](Invocation, Completion done) {
        done(Json("first"));
        done(Json("second"));
    });
    registry->bind_deferred("storage_usage", [](Invocation, Completion) {});
    registry->bind("storage_clear", [](Invocation&) -> Result<Json> { return Json(std::string("\xff\xfe")); });
    registry->bind("storage_reveal", [](Invocation&) -> Result<Json> { core::panic("handler broke"); });
    registry->bind("todo_delete", [](Invocation&) -> Result<Json> { return fail("待办不存在"); });
    Dispatcher dispatcher(h.app, registry);

    std::vector<ReplyOutcome> outcomes;
    ASSERT_TRUE(dispatcher.dispatch(Call{"todo_list", Json::object(), {}, "main",
                                         Reply("todo_list", [&](ReplyOutcome o) { outcomes.push_back(o); })}));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].json, R"("first")");

    EXPECT_EQ(dispatch(dispatcher, "storage_usage", Json::object()).outcome.json,
              error_json("command storage_usage ended without an answer"));
    auto converted = dispatch(dispatcher, "storage_clear", Json{{"category", "x"}}).outcome;
    EXPECT_FALSE(converted.ok);
    EXPECT_NE(converted.json.find("invalid UTF-8"), std::string::npos) << converted.json;

    std::vector<core::PanicReport> panics;
    core::set_panic_handler([&](const core::PanicReport& r) { panics.push_back(r); });
    EXPECT_EQ(dispatch(dispatcher, "storage_reveal", Json{{"category", "x"}}).outcome.json,
              error_json("command storage_reveal ended without an answer"));
    core::set_panic_handler(nullptr);
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_EQ(panics[0].message, "handler broke");

    auto failed = dispatch(dispatcher, "todo_delete", Json{{"id", "x"}}).outcome;
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.json, R"("待办不存在")");
}

struct Tally {
    static constexpr std::string_view kStateName = "AppState";
    std::atomic<int> calls = 0;
};

TEST(Dispatcher, CoroutineHandlersAndManagedStateReachTheHandler) {
    host::testing::HeadlessApp h;
    auto tally = std::make_shared<Tally>();
    h.app.manage(tally);
    auto registry = std::make_shared<Registry>();
    bind_task(*registry, "local_stt_download_model", [](Invocation c) -> core::Task<Result<Json>> {
        auto state = c.state<Tally>("state");
        if (!state) co_return fail(state.error());
        ++(*state)->calls;
        co_return Json{{"provider", c.text("provider")}, {"modelId", c.text("modelId")}};
    });
    Dispatcher dispatcher(h.app, registry);
    auto answer = dispatch(dispatcher, "local_stt_download_model", Json{{"provider", "p"}, {"modelId", "m"}});
    EXPECT_EQ(answer.outcome.json, R"({"modelId":"m","provider":"p"})");
    EXPECT_EQ(tally->calls, 1);
}

TEST(Dispatcher, AStateOfAnUnbuiltSubsystemIsNotAvailable) {
    host::testing::HeadlessApp h;
    testing::manage_placeholder_states(h.app);
    auto registry = std::make_shared<Registry>();
    registry->bind("webdav_sync_now", [](Invocation& c) -> Result<Json> {
        TRY(c.state<Tally>("state"));
        return nullptr;
    });
    Dispatcher dispatcher(h.app, registry);
    EXPECT_EQ(dispatch(dispatcher, "webdav_sync_now", Json{{"settingsBundle", 1}}).outcome.json,
              error_json("AppState is not available in this build yet"));
}

TEST(Registry, RefusesUnknownAndDoubleBindings) {
    Registry registry;
    auto handler = [](Invocation&) -> Result<Json> { return nullptr; };
    EXPECT_THROW(registry.bind("no_such_command", handler), core::Panic);
    registry.bind("todo_list", handler);
    EXPECT_THROW(registry.bind("todo_list", handler), core::Panic);
    EXPECT_THROW(registry.bind_plugin_command("window|show", [](Call) {}), core::Panic);
}

}  // namespace
}  // namespace quarn::shell
