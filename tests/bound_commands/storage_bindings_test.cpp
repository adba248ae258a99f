// The storage and diagnostics bindings that need the application: the managed opener, the live
// session, and the relocation step of start-up.

#include <gtest/gtest.h>

#include <fstream>

#include "bound_commands/bound_app.h"
#include "logging/logging.h"
#include "support/env_guard.h"

namespace quarn::shell {
namespace {

using testing::ActiveSession;
using testing::error_json;
namespace fs = std::filesystem;

// Creates any missing parent folders, then writes the text, replacing any existing file.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// No extra setup: the base fixture already registers the storage and diagnostics commands.
class BoundStorage : public testing::BoundApp {};

TEST_F(BoundStorage, RevealAndTheLogFolderGoThroughTheManagedOpener) {
    ASSERT_TRUE(launch());
    // A successful reveal answers with JSON null.
    EXPECT_EQ(call("storage_reveal", {{"category", "stt"}}).json, "null");
    EXPECT_EQ(call("open_logs_folder", Json::object()).json, "null");
    // The opener records each revealed path in call order: the stt category maps to the
    // local-asr-models folder and the log command to logs.
    EXPECT_EQ(opener->revealed(), (std::vector<fs::path>{data_dir() / "local-asr-models", data_dir() / "logs"}));
    // Revealing the category also created its folder, which nothing had made before.
    EXPECT_TRUE(fs::is_directory(data_dir() / "local-asr-models"));

    // From now on the opener fails with this message, and the command passes it back unchanged as
    // its error.
    opener->fail_with("no file manager");
    auto refused = call("storage_reveal", {{"category", "logs"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json, error_json("no file manager"));
}

TEST_F(BoundStorage, UsageAnswersInItsListedOrder) {
    ASSERT_TRUE(launch());
    auto usage = call("storage_usage", Json::object());
    ASSERT_TRUE(usage.ok) << usage.json;
    // The exact prefix fixes the first two categories and their order, each with zero bytes in a
    // fresh data folder.
    EXPECT_TRUE(usage.json.starts_with(R"({"categories":[{"id":"stt","bytes":0},{"id":"inspirations","bytes":0},)"))
        << usage.json;
    EXPECT_NE(usage.json.find(R"(],"freeBytes":)"), std::string::npos) << usage.json;
    // freeBytes must come before totalBytes in the text, so the member order is part of what the
    // reply promises.
    EXPECT_LT(usage.json.find(R"("freeBytes":)"), usage.json.find(R"("totalBytes":)")) << usage.json;
}

TEST_F(BoundStorage, ClearingRecoveryWaitsForTheLiveSession) {
    // The session starts out active; the provider hands the same object to every lookup, so
    // flipping its flag later is seen by the next command.
    auto session = std::make_shared<ActiveSession>();
    // Provided before launch so that start-up wires this session into the storage commands.
    registry->provide_live_session([session](const host::AppHandle&) { return session; });
    auto unsaved = data_dir() / "live-translations" / "recovery" / "unsaved";
    // A recovery folder with one file, which clearing must leave alone while the session is
    // active.
    write_file(unsaved / "session.json", "{}");
    ASSERT_TRUE(launch());

    // Refused with a fixed message while the session is active, and the folder remains.
    EXPECT_EQ(call("storage_clear", {{"category", "recovery"}}).json,
              error_json("现场录音进行中，请先结束录音再清理录音缓存"));
    EXPECT_TRUE(fs::exists(unsaved));
    session->active = false;
    // Once the session is inactive, the same clear answers null and removes the folder.
    EXPECT_EQ(call("storage_clear", {{"category", "recovery"}}).json, "null");
    EXPECT_FALSE(fs::exists(unsaved));
}

TEST_F(BoundStorage, StartUpMovesMediaIntoTheEnabledVault) {
    auto vault = root / "vault";
    // An enabled vault configuration pointing at an absolute path below the test root.
    write_file(data_dir() / "local-vault" / "config.json",
               Json{{"enabled", true}, {"path", vault.string()}}.dump());
    // A note's media and a staged image are seeded side by side because start-up treats them
    // differently.
    write_file(data_dir() / "inspirations" / "note-1" / "voice.m4a", "audio");
    write_file(data_dir() / "inspirations" / "staging" / "pasted.png", "image");
    ASSERT_TRUE(launch());
    // The note folder moves into the vault's Inspirations folder and leaves the data folder.
    EXPECT_TRUE(fs::exists(vault / "Inspirations" / "note-1" / "voice.m4a"));
    EXPECT_FALSE(fs::exists(data_dir() / "inspirations" / "note-1"));
    // Staged images stay in the data folder, and start-up then drops them.
    EXPECT_FALSE(fs::exists(vault / "Inspirations" / "staging"));
    EXPECT_FALSE(fs::exists(data_dir() / "inspirations" / "staging"));
}

TEST_F(BoundStorage, StartUpPutsARelativeVaultBelowTheHomeFolderNeverTheWorkingFolder) {
    ::quarn::testing::EnvGuard home("HOME");
    setenv("HOME", (root / "home").c_str(), 1);
    fs::path work = root / "work";
    fs::create_directories(work);
    fs::path started_in = fs::current_path();
    // The working folder is changed before launch so that a relative vault path resolved against
    // it would land in work.
    fs::current_path(work);
    write_file(data_dir() / "local-vault" / "config.json", Json{{"enabled", true}, {"path", "Notes"}}.dump());
    write_file(data_dir() / "inspirations" / "note-1" / "voice.m4a", "audio");
    // The result is kept and the working folder restored before asserting, since a failed ASSERT
    // returns at once and would leave the process in work.
    bool launched = launch();
    fs::current_path(started_in);
    ASSERT_TRUE(launched);
    EXPECT_TRUE(fs::exists(root / "home" / "Notes" / "Inspirations" / "note-1" / "voice.m4a"));
    // Nothing at all was created in the working folder.
    EXPECT_TRUE(fs::is_empty(work));
}

TEST_F(BoundStorage, AClashAtStartUpIsLoggedWithTheEntryAndTheFileInItsWay) {
    write_file(data_dir() / "local-vault" / "config.json",
               Json{{"enabled", true}, {"path", (root / "vault").string()}}.dump());
    write_file(data_dir() / "inspirations" / "note-1" / "voice.m4a", "audio");
    // A plain file takes the place the note folder would move to, so the move cannot happen.
    write_file(root / "vault" / "Inspirations" / "note-1", "the user's own file");
    logging::LineCapture capture;
    ASSERT_TRUE(launch());
    // Expected tail of the error line: the category, the source folder and the path that is in the
    // way.
    std::string expected = "] Failed to relocate user content into the vault folder: inspirations: " +
                           (data_dir() / "inspirations" / "note-1").string() + " cannot move to " +
                           (root / "vault" / "Inspirations" / "note-1").string() + ", which already exists";
    bool logged = false;
    // ends_with skips whatever prefix the logger puts before the message.
    for (const auto& line : capture.lines()) logged |= line.ends_with(expected);
    EXPECT_TRUE(logged) << expected;
    // The note's media stays where it was.
    EXPECT_TRUE(fs::exists(data_dir() / "inspirations" / "note-1" / "voice.m4a"));
}

TEST_F(BoundStorage, AFailedRelocationIsLoggedAndStartUpGoesOn) {
    write_file(data_dir() / "local-vault" / "config.json",
               Json{{"enabled", true}, {"path", (root / "vault").string()}}.dump());
    write_file(data_dir() / "inspirations" / "note-1" / "voice.m4a", "audio");
    // A transcription collection that cannot be read stops relocation before anything moves.
    write_file(data_dir() / "local-transcriptions" / "index.json", "[\xff]");
    logging::LineCapture capture;
    ASSERT_TRUE(launch());
    std::vector<std::string> errors;
    for (const auto& line : capture.lines())
        if (line.find("[ERROR][quarn_app] ") != std::string::npos) errors.push_back(line);
    // The transcription recovery that follows meets the same file and says so too.
    ASSERT_EQ(errors.size(), 2u);
    // Relocation's error comes first and recovery's second, so the order of the two start-up steps
    // is checked too.
    EXPECT_NE(errors[0].find("] Failed to relocate user content into the vault folder: "), std::string::npos)
        << errors[0];
    EXPECT_NE(errors[1].find("] Failed to recover interrupted local transcriptions: "), std::string::npos)
        << errors[1];
    // Nothing was moved.
    EXPECT_TRUE(fs::exists(data_dir() / "inspirations" / "note-1" / "voice.m4a"));
    // Start-up went on: the application answers a to-do command with an empty list.
    EXPECT_EQ(call("todo_list", Json::object()).json, "[]");
}

}  // namespace
}  // namespace quarn::shell
