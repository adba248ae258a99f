// The storage, to-do and diagnostics commands through `quarn invoke`, each call its own process
// on one data folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/quarn_process.h"

namespace quarn::app {
namespace {

using nlohmann::json;
using testing::invoke;
using testing::invoke_error;
using testing::read_file;
using testing::QuarnProcess;
using testing::write_file;
namespace fs = std::filesystem;

TEST(QuarnInvokeTodos, SavedTodoIsListedUntilDeleted) {
    QuarnProcess quarn;
    auto saved = invoke(quarn, "todo_save", {{"todo", {{"title", "  Call the dentist"}, {"dueDate", "2030-01-02"}}}});
    ASSERT_TRUE(saved["id"].is_string());
    EXPECT_TRUE(saved["id"].get<std::string>().starts_with("todo:"));
    EXPECT_EQ(saved["title"], "  Call the dentist");
    EXPECT_EQ(saved["completed"], false);
    EXPECT_EQ(saved["createdAt"], saved["updatedAt"]);

    EXPECT_EQ(invoke(quarn, "todo_list"), json::array({saved}));
    EXPECT_EQ(invoke(quarn, "todo_delete", {{"id", saved["id"]}}), nullptr);
    EXPECT_EQ(invoke(quarn, "todo_list"), json::array());
}

// The GUI and scripts may save at once; each save answered as a success stays.
TEST(QuarnInvokeTodos, SavesOfProcessesRunningAtOnceAreAllKept) {
    constexpr int kProcesses = 12;
    QuarnProcess quarn;
    std::vector<pid_t> running;
    for (int i = 0; i < kProcesses; ++i) {
        json args = {{"todo", {{"title", "todo " + std::to_string(i)}}}};
        running.push_back(quarn.start_another({"invoke", "todo_save", args.dump()}));
    }
    // Every save must exit with 0 before the list is read; wait_for gives -1 for a run killed
    // after 120 s or ended by a signal.
    for (pid_t pid : running) EXPECT_EQ(QuarnProcess::wait_for(pid), 0);
    std::vector<std::string> titles;
    for (const json& todo : invoke(quarn, "todo_list")) titles.push_back(todo["title"]);
    std::ranges::sort(titles);
    std::vector<std::string> expected;
    for (int i = 0; i < kProcesses; ++i) expected.push_back("todo " + std::to_string(i));
    std::ranges::sort(expected);
    EXPECT_EQ(titles, expected);
}

TEST(QuarnInvokeTodos, StartUpRemovesTemporaryFilesOfKilledWriters) {
    QuarnProcess quarn;
    // The child exits at once and is reaped, so `ended` is a process id with no process behind it,
    // and a temporary file named after it looks like one left by a killed writer.
    pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    const fs::path stale = quarn.app_data() / "local-todos" / ("index.json." + std::to_string(ended) + "-0.tmp");
    // Pid 1 is in use for as long as the test runs, so this file looks like one of a writer still
    // at work and must outlive the start-up sweep.
    const fs::path running_writer = quarn.app_data() / "local-todos" / "index.json.1-0.tmp";
    write_file(stale, "[]");
    write_file(running_writer, "[]");
    // The call only starts the program; its start-up removes the stale file, and neither "[]" file
    // is read as the index, so the list stays empty.
    EXPECT_EQ(invoke(quarn, "todo_list"), json::array());
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(running_writer));
}

TEST(QuarnInvokeTodos, RefusesWhatIsNotATodo) {
    QuarnProcess quarn;
    // A title of only spaces is refused, though leading spaces of a real title were kept above:
    // emptiness is judged after trimming, while the stored title is not trimmed.
    EXPECT_EQ(invoke_error(quarn, "todo_save", {{"todo", {{"title", "   "}}}}), "Todo title is required");
    EXPECT_EQ(invoke_error(quarn, "todo_save", {{"todo", json::array()}}), "Todo must be an object");
    EXPECT_EQ(invoke(quarn, "todo_list"), json::array());
}

TEST(QuarnInvokeStorage, UsageOfAFreshDataFolder) {
    QuarnProcess quarn;
    auto usage = invoke(quarn, "storage_usage");
    std::vector<std::string> ids;
    std::uint64_t sum = 0;
    // The run itself may already write to the logs folder, so only the other categories must be
    // exactly 0 in a fresh folder.
    for (const auto& category : usage["categories"]) {
        ids.push_back(category["id"]);
        if (category["id"] != "logs") {
            EXPECT_EQ(category["bytes"], 0) << category;
        }
        sum += category["bytes"].get<std::uint64_t>();
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"stt", "inspirations", "recovery", "transcriptions", "vault", "reports",
                                             "logs"}));
    // totalBytes is the sum of the listed categories; freeBytes depends on the disk, so only its
    // type is checked.
    EXPECT_EQ(usage["totalBytes"], sum);
    EXPECT_TRUE(usage["freeBytes"].is_number_unsigned()) << usage;
}

TEST(QuarnInvokeStorage, ClearingRemovesOnlyItsCategory) {
    QuarnProcess quarn;
    auto recovery = quarn.app_data() / "live-translations" / "recovery";
    // Before any live session ran there is nothing to clear.
    EXPECT_EQ(invoke_error(quarn, "storage_clear", {{"category", "recovery"}}), "No such file or directory (os error 2)");

    // Files for each case: a session folder and a loose file in recovery, a dated log and a file
    // of another name in logs, and a report whose category must refuse clearing.
    write_file(recovery / "unsaved-session" / "session.json", "{}");
    write_file(recovery / "stray.tmp", "x");
    write_file(quarn.app_data() / "logs" / "quarn-2020-01-01.log", "old day\n");
    write_file(quarn.app_data() / "logs" / "notes.txt", "not a log");
    write_file(quarn.app_data() / "reports" / "report-1" / "report.md", "kept");

    EXPECT_EQ(invoke(quarn, "storage_clear", {{"category", "recovery"}}), nullptr);
    // Clearing recovery removes what it holds but keeps the folder itself.
    EXPECT_TRUE(fs::is_directory(recovery));
    EXPECT_TRUE(fs::is_empty(recovery));
    EXPECT_EQ(invoke(quarn, "storage_clear", {{"category", "logs"}}), nullptr);
    EXPECT_FALSE(fs::exists(quarn.app_data() / "logs" / "quarn-2020-01-01.log"));
    // Clearing logs removes only files named like the program's dated logs; notes.txt stays.
    EXPECT_TRUE(fs::exists(quarn.app_data() / "logs" / "notes.txt"));
    // Reports is listed by storage_usage but refused by storage_clear, and its file is left as it
    // was.
    EXPECT_EQ(invoke_error(quarn, "storage_clear", {{"category", "reports"}}), "Storage category cannot be cleared: reports");
    EXPECT_EQ(read_file(quarn.app_data() / "reports" / "report-1" / "report.md"), "kept");
}

TEST(QuarnInvokeDiagnostics, PreparedReportHoldsTheTextAndMaskedLogs) {
    QuarnProcess quarn;
    // The log line holds an absolute path under the data home, which the report's copy must mask.
    write_file(quarn.app_data() / "logs" / "quarn-2020-01-01.log",
               "opened " + (quarn.data_home() / "notes.md").string() + "\n");
    auto report = invoke(quarn, "diagnostics_prepare_report",
                         {{"markdown", "# It broke\n"}, {"attachments", {"../escape.png", "gone.png"}}, {"includeLogs", true}});
    fs::path dir = report["dir"].get<std::string>();
    EXPECT_EQ(dir.parent_path(), quarn.app_data() / "reports");
    EXPECT_TRUE(dir.filename().string().starts_with("report-"));
    EXPECT_EQ(read_file(dir / "report.md"), "# It broke\n");
    // HOME is the data home in these runs, so the path is masked.
    EXPECT_EQ(read_file(dir / "logs" / "quarn-2020-01-01.log"), "opened ~/notes.md\n");
    EXPECT_FALSE(fs::exists(dir / "gone.png"));
    EXPECT_FALSE(fs::exists(dir / "escape.png"));

    // 65536 bytes is far more than this one-line log, so the tail holds the whole file and
    // truncated is false.
    auto logs = invoke(quarn, "diagnostics_read_logs", {{"maxBytes", 65536}});
    EXPECT_EQ(logs["dir"], (quarn.app_data() / "logs").string());
    EXPECT_NE(logs["tail"].get<std::string>().find("opened "), std::string::npos) << logs;
    EXPECT_EQ(logs["truncated"], false);
}

}  // namespace
}  // namespace quarn::app
