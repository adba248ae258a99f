// Inspiration notes through `quarn invoke`, each call its own process on one data folder: save,
// list and delete, and a synchronisation killed in the middle that loses no queued operation.

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/quarn_process.h"
#include "support/eventually.h"
#include "support/http_server.h"

namespace quarn::app {
namespace {

using nlohmann::json;
using testing::invoke;
using testing::QuarnProcess;
namespace fs = std::filesystem;

TEST(QuarnInvokeInspiration, SavedNoteIsListedUntilDeleted) {
    QuarnProcess quarn;
    json saved = invoke(quarn, "inspiration_save", {{"inspiration", {{"text", " idea "}, {"tags", {"a"}}}}});
    EXPECT_EQ(saved["text"], "idea");
    EXPECT_EQ(invoke(quarn, "inspiration_list"), json::array({saved}));
    EXPECT_TRUE(invoke(quarn, "inspiration_audio_url", {{"id", saved["id"]}}).get<std::string>().starts_with(
        "local-media://localhost/inspiration%3A"));
    EXPECT_EQ(invoke(quarn, "inspiration_delete", {{"id", saved["id"]}}), nullptr);
    EXPECT_EQ(invoke(quarn, "inspiration_list"), json::array());
}

TEST(QuarnInvokeInspiration, AKilledSyncLosesNoQueuedOperation) {
    // A service that takes every request and never answers.
    quarn::testing::ScriptedHttpServer hanging([](const quarn::testing::RecordedRequest&) {
        return quarn::testing::HttpReply::stall();
    });
    QuarnProcess quarn;
    std::string base = hanging.url("/");
    base.pop_back();
    invoke(quarn, "inspiration_cloud_bind", {{"userId", "u"}, {"apiBase", base}});
    for (int i = 0; i < 3; ++i) invoke(quarn, "inspiration_save", {{"inspiration", {{"text", "note " + std::to_string(i)}}}});
    ASSERT_EQ(invoke(quarn, "inspiration_cloud_status")["pendingOps"], 3);

    const pid_t sync = quarn.start_another({"invoke", "inspiration_cloud_sync", R"({"token":"t"})"});
    ASSERT_TRUE(quarn::testing::eventually([&] { return hanging.request_count() >= 1; }, std::chrono::seconds(60)));
    kill(sync, SIGKILL);
    EXPECT_EQ(QuarnProcess::wait_for(sync), -1) << "ended by the signal";
    json status = invoke(quarn, "inspiration_cloud_status");
    EXPECT_EQ(status["pendingOps"], 3);
    EXPECT_EQ(status["recordStates"].size(), 3u);
}

}  // namespace
}  // namespace quarn::app
