/*
 * Checks where the dispatcher runs handlers and how answers are delivered. Sync commands run on
 * the calling thread and async ones on the runtime. Commands that wait outside Quarn run off the
 * main loop, and later sync calls queue behind them in call order. Other tests pin that a reply
 * fires once whatever the handler does, and that async decoding failures come back through the
 * reply. They also cover coroutine handlers and managed state reaching the handler, and the
 * registry refusing unknown or repeated bindings.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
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
    // Captures the shared future by value so the task thread can wait on it; the ten-second limit
    // turns a hang into a failed answer instead of a stuck test.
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
    // dispatch returns true once the call is accepted; the waiting reply fulfils the promise
    // later, from the task.
    ASSERT_TRUE(dispatcher.dispatch(
        Call{"attachment_text", json::Json{{"url", "u"}}, {}, "main", testing::waiting_reply("attachment_text", answered)}));
    // A zero wait must time out, because the handler is still held; this proves dispatch returned
    // before the answer existed.
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    released.set_value();
    auto outcome = testing::wait_for(future);
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.json, R"("u")");
    EXPECT_NE(async_thread, std::this_thread::get_id());
}

// The registry is empty, yet the missing path key is reported, so argument decoding precedes the
// handler lookup and its failure travels through the reply.
TEST(Dispatcher, AsyncDecodingFailuresArriveFromTheTask) {
    host::testing::HeadlessApp h;
    Dispatcher dispatcher(h.app, std::make_shared<Registry>());
    auto answer = dispatch(dispatcher, "attachment_save", Json{{"url", "u"}});
    EXPECT_EQ(answer.outcome.json, error_json("command attachment_save missing required key path"));
}

TEST(Dispatcher, ARepliesOnceWhateverTheHandlerDoes) {
    host::testing::HeadlessApp h;
    auto registry = std::make_shared<Registry>();
    // Calls the completion twice; only the first answer may reach the reply.
    registry->bind_deferred("todo_list", [](Invocation, Completion done) {
        done(Json("first"));
        done(Json("second"));
    });
    // Never calls the completion, so the dispatcher must answer on its own with the
    // ended-without-an-answer text.
    registry->bind_deferred("storage_usage", [](Invocation, Completion) {});
    // Returns a string whose bytes are not valid UTF-8, so turning the result into JSON text
    // fails.
    registry->bind("storage_clear", [](Invocation&) -> Result<Json> { return Json(std::string("\xff\xfe")); });
    // Panics inside the handler; the panic is reported once and the call still gets an answer.
    registry->bind("storage_reveal", [](Invocation&) -> Result<Json> { core::panic("handler broke"); });
    registry->bind("todo_delete", [](Invocation&) -> Result<Json> { return fail("待办不存在"); });
    Dispatcher dispatcher(h.app, registry);

    std::vector<ReplyOutcome> outcomes;
    ASSERT_TRUE(dispatcher.dispatch(Call{"todo_list", json::Json::object(), {}, "main",
                                         Reply("todo_list", [&](ReplyOutcome o) { outcomes.push_back(o); })}));
    // Checked right after dispatch returns: the deferred handler answered synchronously, and the
    // second done call added nothing.
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].json, R"("first")");

    EXPECT_EQ(dispatch(dispatcher, "storage_usage", Json::object()).outcome.json,
              error_json("command storage_usage ended without an answer"));
    auto converted = dispatch(dispatcher, "storage_clear", Json{{"category", "x"}}).outcome;
    EXPECT_FALSE(converted.ok);
    EXPECT_NE(converted.json.find("invalid UTF-8"), std::string::npos) << converted.json;

    std::vector<core::PanicReport> panics;
    // Captures panic reports for the storage_reveal call; it is reset to nullptr right after, so
    // the capture does not outlive this test's locals.
    core::set_panic_handler([&](const core::PanicReport& r) { panics.push_back(r); });
    EXPECT_EQ(dispatch(dispatcher, "storage_reveal", Json{{"category", "x"}}).outcome.json,
              error_json("command storage_reveal ended without an answer"));
    core::set_panic_handler(nullptr);
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_EQ(panics[0].message, "handler broke");

    auto failed = dispatch(dispatcher, "todo_delete", Json{{"id", "x"}}).outcome;
    EXPECT_FALSE(failed.ok);
    // A failure message comes back as a JSON string with its non-ASCII text unchanged.
    EXPECT_EQ(failed.json, R"("待办不存在")");
}

// A sync command that waits outside Quarn (here: a keyring that asks for its password) runs off the
// main loop, which goes on serving; the sync commands behind it wait their turn and run on the main
// loop again, and the answers come back in the order of the calls.
TEST(Dispatcher, WaitingOutsideQuarnNeverBlocksTheMainLoopAndAnswersStayInOrder) {
    host::testing::HeadlessApp h;
    // Runs the window event loop on its own thread as the main loop; the posted task records that
    // thread's id for the checks at the end.
    auto main_loop = core::spawn_named_thread("test-main-loop", [&] { h.windows->run_event_loop(); });
    std::promise<std::thread::id> main_thread;
    h.windows->post([&] { main_thread.set_value(std::this_thread::get_id()); });
    const std::thread::id loop_thread = main_thread.get_future().get();

    auto registry = std::make_shared<Registry>();
    std::promise<void> unlocked;
    auto unlock = unlocked.get_future().share();
    std::mutex order_mutex;
    std::vector<std::string> ran;
    std::thread::id secret_thread, list_thread;
    registry->bind("secure_get_secret", [&, unlock](Invocation& c) -> Result<Json> {
        secret_thread = std::this_thread::get_id();
        if (unlock.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return fail("never unlocked");
        std::lock_guard lock(order_mutex);
        ran.push_back("secure_get_secret");
        return c.text("account");
    });
    registry->bind("todo_list", [&](Invocation&) -> Result<Json> {
        list_thread = std::this_thread::get_id();
        std::lock_guard lock(order_mutex);
        ran.push_back("todo_list");
        return Json::array();
    });
    Dispatcher dispatcher(h.app, registry);

    std::mutex answers_mutex;
    std::vector<std::string> answers;
    std::promise<void> both_answered;
    auto record = [&](std::string name) {
        return Reply(name, [&, name](ReplyOutcome outcome) {
            std::lock_guard lock(answers_mutex);
            answers.push_back(name + " " + outcome.json);
            if (answers.size() == 2) both_answered.set_value();
        });
    };
    // Both calls are dispatched from inside the loop, one after the other, as a page's calls would
    // be.
    h.windows->post([&] {
        dispatcher.dispatch(Call{"secure_get_secret", json::Json{{"account", "a"}}, {}, "main", record("secure_get_secret")});
        dispatcher.dispatch(Call{"todo_list", json::Json::object(), {}, "main", record("todo_list")});
    });

    // While the keyring waits, the main loop still serves (a window event, a page's call).
    std::promise<void> served;
    // This task completing while the secret handler is still blocked shows that the loop keeps
    // serving.
    h.windows->post([&] { served.set_value(); });
    EXPECT_EQ(served.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    {
        std::lock_guard lock(order_mutex);
        EXPECT_TRUE(ran.empty()) << "todo_list must wait for the call before it";
    }

    unlocked.set_value();
    EXPECT_EQ(both_answered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answers, (std::vector<std::string>{R"(secure_get_secret "a")", "todo_list []"}));
    EXPECT_EQ(ran, (std::vector<std::string>{"secure_get_secret", "todo_list"}));
    // The waiting command ran on another thread, while the sync command queued behind it ran on
    // the loop thread itself.
    EXPECT_NE(secret_thread, loop_thread);
    EXPECT_EQ(list_thread, loop_thread);

    // Stops the loop before joining; without this, join would wait on a loop that never ends.
    h.windows->stop_event_loop(0);
    main_loop.join();
}

// Called one after another from a thread without a main loop (tests, `quarn invoke`), such commands
// answer as before.
TEST(Dispatcher, WaitingOutsideQuarnAnswersSequentialCallersWithoutAMainLoop) {
    host::testing::HeadlessApp h;
    auto registry = std::make_shared<Registry>();
    registry->bind("secure_get_secret", [](Invocation& c) -> Result<Json> { return c.text("account"); });
    registry->bind("todo_list", [](Invocation&) -> Result<Json> { return Json::array(); });
    Dispatcher dispatcher(h.app, registry);
    // Alternates twenty waiting and plain calls from a thread with no running loop; each must
    // answer directly with its own account.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(dispatch(dispatcher, "secure_get_secret", Json{{"account", std::to_string(i)}}).outcome.json,
                  Json(std::to_string(i)).dump());
        EXPECT_EQ(dispatch(dispatcher, "todo_list", Json::object()).outcome.json, "[]");
    }
    EXPECT_EQ(dispatch(dispatcher, "secure_get_secret", Json::object()).outcome.json,
              error_json("command secure_get_secret missing required key account"));
}

TEST(CommandTable, CommandsThatWaitOutsideQuarnAreSync) {
    for (const auto& command : command_table()) {
        if (command.waits_outside) {
            EXPECT_EQ(command.kind, CommandKind::sync) << command.name;
        }
    }
    for (auto name : {"secure_set_secret", "secure_update_vault_entry", "live_translation_audio_devices", "storage_reveal"})
        EXPECT_TRUE(find_command(name)->waits_outside) << name;
    EXPECT_FALSE(find_command("todo_list")->waits_outside);
}

// A state type for the tests; kStateName gives the name used in the not-available text, AppState
// in the webdav test, and calls is atomic because the handler may run off the test thread.
struct Tally {
    static constexpr std::string_view kStateName = "AppState";
    std::atomic<int> calls = 0;
};

TEST(Dispatcher, CoroutineHandlersAndManagedStateReachTheHandler) {
    host::testing::HeadlessApp h;
    auto tally = std::make_shared<Tally>();
    h.app.manage(tally);
    auto registry = std::make_shared<Registry>();
    // Takes the Invocation by value, because a reference parameter could dangle once the coroutine
    // suspends.
    bind_task(*registry, "local_stt_download_model", [](Invocation c) -> core::Task<Result<Json>> {
        auto state = c.state<Tally>("state");
        // The state read returns a result; its error is forwarded as the call's failure.
        if (!state) co_return fail(state.error());
        ++(*state)->calls;
        co_return Json{{"provider", c.text("provider")}, {"modelId", c.text("modelId")}};
    });
    Dispatcher dispatcher(h.app, registry);
    auto answer = dispatch(dispatcher, "local_stt_download_model", Json{{"provider", "p"}, {"modelId", "m"}});
    EXPECT_EQ(answer.outcome.json, R"({"provider":"p","modelId":"m"})") << "members in the order the handler set them";
    EXPECT_EQ(tally->calls, 1);
}

// Placeholder states make the lookup of Tally fail with its kStateName in the not-available text,
// instead of the unmanaged-state hint.
TEST(Dispatcher, AStateOfAnUnbuiltSubsystemIsNotAvailable) {
    host::testing::HeadlessApp h;
    testing::manage_placeholder_states(h.app);
    auto registry = std::make_shared<Registry>();
    registry->bind("webdav_sync_now", [](Invocation& c) -> Result<Json> {
        // TRY returns the state error from the handler before nullptr is reached.
        TRY(c.state<Tally>("state"));
        return nullptr;
    });
    Dispatcher dispatcher(h.app, registry);
    EXPECT_EQ(dispatch(dispatcher, "webdav_sync_now", Json{{"settingsBundle", 1}}).outcome.json,
              error_json("AppState is not available in this build yet"));
}

// Binding a name outside the table, binding a name twice, or binding a plugin command such as
// window|show each throws core::Panic.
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
