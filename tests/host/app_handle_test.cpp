/*
 * Checks the app handle against a headless window host that records what it is asked to do. The
 * tests cover managed state keyed by type, broadcast and targeted events and their listeners,
 * channels that keep message order across threads and refuse messages once their window is gone,
 * and JSON text in which member order is kept and binary values become byte arrays. They also
 * cover run-loop exit rules: exit codes, preventing a codeless exit, a codeless exit request when
 * the last window goes, close prevention, and posted work running in order on the loop thread.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/host_test_support.h"

namespace quarn::host {
namespace {

using testing::HeadlessApp;

struct Counter {
    static constexpr std::string_view kStateName = "Counter";
    int value = 0;
};
// Uses the same state name as Counter, so the test can show that the name alone does not select
// the stored object.
struct Impostor {
    static constexpr std::string_view kStateName = "Counter";
};

TEST(AppHandle, ManagesOneObjectPerTypeName) {
    HeadlessApp h;
    EXPECT_EQ(h.app.state<Counter>(), nullptr);
    auto first = std::make_shared<Counter>(Counter{1});
    EXPECT_TRUE(h.app.manage(first));
    // A second object of the same type is refused and the first, with value 1, stays.
    EXPECT_FALSE(h.app.manage(std::make_shared<Counter>(Counter{2})));
    // A copy of the handle sees the same managed state.
    AppHandle copy = h.app;
    ASSERT_NE(copy.state<Counter>(), nullptr);
    EXPECT_EQ(copy.state<Counter>()->value, 1);
    EXPECT_EQ(copy.state<Impostor>(), nullptr);
}

TEST(AppHandle, BroadcastReachesEveryWindowAndListenersEmitToOneWindow) {
    HeadlessApp h;
    ASSERT_TRUE(h.windows->create_window({.label = "main"}));
    ASSERT_TRUE(h.windows->create_window({.label = "about", .visible = false}));
    std::vector<std::string> heard;
    // An empty event name hears every event; a broadcast has no target, so it shows as "*".
    auto all = h.app.listen("", [&](const EmittedEvent& e) {
        heard.push_back(e.event + "@" + e.target.value_or("*") + "=" + e.payload.dump());
    });
    h.app.listen("only-this", [&](const EmittedEvent& e) { heard.push_back("specific:" + e.event); });

    h.app.emit("feishu-state", Json{{"state", "disabled"}});
    h.app.emit_to("main", "quarn-mcp-request", Json{{"id", 1}});
    // An emit to a window that does not exist leaves no emitted record but still reaches both the
    // catch-all and the listener for this name.
    h.app.emit_to("gone", "only-this", nullptr);
    h.app.unlisten(all);
    // After unlisten the catch-all hears nothing more, while each window still gets the event.
    h.app.emit("after-unlisten", nullptr);

    std::vector<HostRecord> emitted;
    for (const auto& r : h.windows->records())
        if (r.action == "emitted") emitted.push_back(r);
    // Each broadcast goes to both windows, the one sent with emit_to only to main, and the one
    // aimed at the missing window to neither.
    EXPECT_EQ(emitted, (std::vector<HostRecord>{
                           {"emitted", "about", "feishu-state", R"({"state":"disabled"})"},
                           {"emitted", "main", "feishu-state", R"({"state":"disabled"})"},
                           {"emitted", "main", "quarn-mcp-request", R"({"id":1})"},
                           {"emitted", "about", "after-unlisten", "null"},
                           {"emitted", "main", "after-unlisten", "null"},
                       }));
    EXPECT_EQ(heard, (std::vector<std::string>{R"(feishu-state@*={"state":"disabled"})",
                                               R"(quarn-mcp-request@main={"id":1})", "only-this@gone=null",
                                               "specific:only-this"}));
}

TEST(AppHandle, PayloadsKeepTheOrderTheirMembersWereSetIn) {
    HeadlessApp h;
    ASSERT_TRUE(h.windows->create_window({.label = "main"}));
    Json payload;
    payload["type"] = "meeting_started";
    payload["appId"] = "zoom";
    payload["appName"] = "Zoom";
    payload["nested"] = Json{{"zeta", 1}, {"alpha", 2}};
    h.app.emit("ordered", payload);
    ASSERT_TRUE(h.app.channel("main", 3).send(Json{{"kind", "notes"}, {"done", 1}}));
    // A value read from outside and passed on as it is keeps the reader's sorted order.
    h.app.emit("read", Json(nlohmann::json::parse(R"({"b":1,"a":2})")));

    std::vector<std::string> texts;
    for (const auto& r : h.windows->records())
        if (r.action == "emitted" || r.action == "channel") texts.push_back(r.payload);
    // Values built in code keep their insertion order, nested objects included, for emits and
    // channel messages alike.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         R"({"type":"meeting_started","appId":"zoom","appName":"Zoom","nested":{"zeta":1,"alpha":2}})",
                         R"({"kind":"notes","done":1})", R"({"a":2,"b":1})"}));
}

TEST(AppHandle, ChannelKeepsTheOrderOfMessagesFromManyThreads) {
    HeadlessApp h;
    ASSERT_TRUE(h.windows->create_window({.label = "main"}));
    Channel channel = h.app.channel("main", 7);
    std::vector<std::thread> senders;
    // Four threads send 50 messages each, 200 in all, through the one channel.
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&channel] {
            for (int i = 0; i < 50; ++i) ASSERT_TRUE(channel.send(Json(i)));
        });
    for (auto& s : senders) s.join();
    std::uint64_t expected = 0;
    for (const auto& r : h.windows->records()) {
        if (r.action != "channel") continue;
        // Each channel record must carry id 7 and the next index from 0 to 199, so indices follow
        // the order in which records were kept.
        EXPECT_EQ(r.detail, "7:" + std::to_string(expected++));
    }
    EXPECT_EQ(expected, 200u);
    // A string that is not valid UTF-8 is refused.
    EXPECT_FALSE(channel.send(Json(std::string("\xff"))));
}

TEST(AppHandle, ChannelRefusesMessagesOnceItsWindowIsGone) {
    HeadlessApp h;
    ASSERT_TRUE(h.windows->create_window({.label = "main"}));
    ASSERT_TRUE(h.windows->create_window({.label = "about"}));
    Channel channel = h.app.channel("about", 2);
    ASSERT_TRUE(channel.send(Json(1)));
    // Destroying the window makes the next send fail with a message naming the window and channel
    // id.
    ASSERT_TRUE(h.windows->destroy("about"));
    auto refused = channel.send(Json(2));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the window about of channel 2 is gone");
    std::size_t sent = 0;
    for (const auto& r : h.windows->records()) sent += r.action == "channel";
    // Only the message sent before the window went away was recorded.
    EXPECT_EQ(sent, 1u);
}

TEST(JsonText, BinaryValuesGoOutAsArraysOfTheirBytes) {
    // Json::binary wraps the bytes as a binary value, which must go out as a plain array of
    // numbers.
    auto bytes = [](std::vector<std::uint8_t> items) { return Json::binary(std::move(items)); };
    struct Row {
        Json value;
        std::string text;
    } rows[] = {
        {bytes({}), "[]"},
        {bytes({0}), "[0]"},
        {bytes({0, 9, 10, 99, 100, 255}), "[0,9,10,99,100,255]"},
        {Json{{"kind", "chunk"}, {"bytes", bytes({104, 105})}}, R"({"kind":"chunk","bytes":[104,105]})"},
        {Json{{"z", Json::array({bytes({1}), "é", nullptr, 2.5, Json::object()})}, {"a", true}},
         R"({"z":[[1],"é",null,2.5,{}],"a":true})"},
        {Json{{"no", "binary"}, {"a", 1}}, R"({"no":"binary","a":1})"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(to_json_text(row.value).value_or("failed"), row.text);
        EXPECT_EQ(to_json_text_lossy(row.value), row.text);
    }
    // Every byte value, read back by a JSON reader.
    std::vector<std::uint8_t> all(256 * 3);
    // 768 bytes, so every value from 0 to 255 appears three times.
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
    auto text = to_json_text(Json{{"bytes", bytes(all)}});
    ASSERT_TRUE(text);
    EXPECT_EQ(nlohmann::json::parse(*text)["bytes"].get<std::vector<std::uint8_t>>(), all);
    // Text beside the bytes is held to the same rules as elsewhere.
    const Json bad{{"bytes", bytes({1})}, {"text", std::string("\xff")}};
    EXPECT_FALSE(to_json_text(bad));
    // The lossy form swaps the bad byte for U+FFFD, which is EF BF BD in UTF-8, instead of
    // failing.
    EXPECT_EQ(to_json_text_lossy(bad), "{\"bytes\":[1],\"text\":\"\xef\xbf\xbd\"}");
}

TEST(Channel, ParsesOnlyWellFormedReferences) {
    struct Row {
        std::string text;
        std::optional<std::uint32_t> id;
    };
    // The id must fit 32 bits: 4294967295 is the largest accepted and 4294967296 overflows; empty,
    // trailing text, a sign or another prefix give no id.
    for (const auto& row : std::vector<Row>{{"__CHANNEL__:0", 0u},
                                            {"__CHANNEL__:4294967295", 4294967295u},
                                            {"__CHANNEL__:4294967296", std::nullopt},
                                            {"__CHANNEL__:", std::nullopt},
                                            {"__CHANNEL__:12x", std::nullopt},
                                            {"__CHANNEL__:-1", std::nullopt},
                                            {"channel:1", std::nullopt}}) {
        EXPECT_EQ(Channel::parse_reference(row.text), row.id) << row.text;
    }
}

TEST(AppHandle, WindowLookupAndMissingWindows) {
    HeadlessApp h;
    EXPECT_FALSE(h.app.get_window("main"));
    ASSERT_TRUE(h.windows->create_window({.label = "main", .visible = false}));
    // A window created hidden is found by label and reports itself hidden until shown.
    auto main = h.app.get_window("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->is_visible(), false);
    ASSERT_TRUE(main->show());
    ASSERT_TRUE(main->set_focus());
    EXPECT_EQ(main->is_visible(), true);
    EXPECT_EQ(h.windows->hide("nowhere").error(), "window not found: nowhere");
    // A second window with a label already in use is refused.
    EXPECT_FALSE(h.windows->create_window({.label = "main"}));
}

TEST(AppHandle, ExitWithCodeEndsTheLoopAndReportsExit) {
    HeadlessApp h;
    std::vector<std::string> seen;
    h.app.set_run_event_handler([&](const AppHandle&, RunEvent& event) {
        seen.push_back(fmt::format("{}:{}", event.kind() == RunEvent::Kind::exit ? "exit" : "requested",
                                   event.code() ? std::to_string(*event.code()) : "none"));
    });
    // An exit called before run still ends the loop with that code, after one exit request and one
    // exit event both carrying 3.
    h.app.exit(3);
    EXPECT_EQ(h.app.run(), 3);
    EXPECT_EQ(seen, (std::vector<std::string>{"requested:3", "exit:3"}));
}

TEST(AppHandle, HandlerCanPreventACodelessExit) {
    HeadlessApp h;
    int requests = 0;
    h.app.set_run_event_handler([&](const AppHandle& app, RunEvent& event) {
        if (event.kind() != RunEvent::Kind::exit_requested) return;
        ++requests;
        // Only the codeless request is prevented; the exit(0) here makes a second request with
        // code 0, which goes through, so the handler runs twice.
        if (!event.code()) {
            event.prevent_exit();
            app.exit(0);
        }
    });
    h.app.request_exit();
    EXPECT_EQ(h.app.run(), 0);
    EXPECT_EQ(requests, 2);
}

TEST(AppHandle, DestroyingTheLastWindowRequestsACodelessExit) {
    HeadlessApp h;
    ASSERT_TRUE(h.windows->create_window({.label = "main"}));
    ASSERT_TRUE(h.windows->create_window({.label = "about"}));
    std::vector<std::optional<int>> requested;
    std::vector<std::string> events;
    h.app.set_window_event_handler([&](const WindowEvent& e) {
        if (e.kind == WindowEventKind::destroyed) events.push_back(e.label);
        return false;
    });
    h.app.set_run_event_handler([&](const AppHandle&, RunEvent& event) {
        if (event.kind() == RunEvent::Kind::exit_requested) requested.push_back(event.code());
    });
    // Closing the first of two windows asks for no exit; only closing the last one does, once and
    // without a code, and run ends with 0.
    ASSERT_TRUE(h.windows->close("about"));
    ASSERT_TRUE(h.windows->close("main"));
    EXPECT_EQ(h.app.run(), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"about", "main"}));
    EXPECT_EQ(requested, (std::vector<std::optional<int>>{std::nullopt}));
}

TEST(AppHandle, CloseCanBePreventedByTheWindowEventHandler) {
    HeadlessApp h;
    ASSERT_TRUE(h.windows->create_window({.label = "main"}));
    // Returning true for a close request keeps the window open.
    h.app.set_window_event_handler([](const WindowEvent& e) { return e.kind == WindowEventKind::close_requested; });
    ASSERT_TRUE(h.windows->close("main"));
    EXPECT_TRUE(h.windows->has_window("main"));
}

TEST(AppHandle, PostedWorkRunsOnTheLoopThreadInOrder) {
    HeadlessApp h;
    std::vector<int> order;
    std::thread::id loop_thread;
    // Posts come from another thread before run starts; they must run in post order on the thread
    // that calls run.
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i) h.windows->post([&, i] { order.push_back(i); });
        h.windows->post([&] {
            loop_thread = std::this_thread::get_id();
            EXPECT_TRUE(h.windows->on_main_thread());
            h.app.exit(0);
        });
    });
    poster.join();
    EXPECT_EQ(h.app.run(), 0);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(loop_thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace quarn::host
