/*
 * Tests for the diagnostics module: reading the tail of the app's log files within a byte budget,
 * checking attachment names, building a report folder from a text, staged attachments and masked
 * copies of the logs, naming report folders uniquely, and revealing the logs folder through a
 * platform opener. The fixture builds on the store test base. It backdates log files' modification
 * times, which is how the tests decide the order in which logs are read and so which text ends the
 * tail.
 */
#include "diagnostics/diagnostics.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "diagnostics/attachment_name.h"
#include "platform/opener.h"
#include "store/store_test_support.h"

namespace quarn::diagnostics {
namespace {

namespace fs = std::filesystem;
using local_store::testing::entries_of;
using local_store::testing::read_bytes;
using local_store::testing::write_bytes;

class DiagnosticsTest : public local_store::testing::StoreTest {
protected:
    fs::path log_dir() const { return *m_paths->app_log_dir(); }
    // Attachments are looked up in this staging folder; as the report test shows, a name is copied
    // only when it resolves to a regular file directly inside it.
    fs::path staging() const { return data_dir() / "inspirations" / "staging"; }
    // A log file whose modification time is age_hours in the past.
    void write_log(const char* name, std::string_view text, int age_hours) {
        write_bytes(log_dir() / name, text);
        // Backdating fixes which file counts as older, whatever order the files were written in.
        fs::last_write_time(log_dir() / name, fs::file_time_type::clock::now() - std::chrono::hours(age_hours));
    }
};

TEST_F(DiagnosticsTest, ReadLogsWithoutFiles) {
    // With no log files the answer still names the directory, reports zero files and gives an
    // empty, untruncated tail.
    auto logs = diagnostics_read_logs(paths(), std::nullopt);
    ASSERT_TRUE(logs) << logs.error();
    EXPECT_EQ(*logs, (Json{{"dir", log_dir().string()}, {"tail", ""}, {"truncated", false}, {"files", 0}}));
}

TEST_F(DiagnosticsTest, ReadLogsWithinTheBudget) {
    struct Case {
        std::optional<std::uint64_t> max_bytes;
        std::string tail;
        bool truncated;
    };
    // older ends in ten digits so that a cut inside it shows exactly where the tail starts.
    std::string older = std::string(9990, 'o') + "0123456789";
    std::string newer = std::string(10000, 'n');
    // older is 48 hours old and newer 1 hour, so the files are joined older first and the tail
    // ends with newer.
    write_log("quarn-2025-01-01.log", older, 48);
    write_log("quarn-2025-01-02.log", newer, 1);
    // Only lowercase names of the form quarn-*.log are read, and matching is case-sensitive here,
    // so every case below sees 2 files.
    write_log("notes.txt", "ignored", 0);
    write_log("QUARN-2025-01-03.LOG", "ignored: only pruning ignores case", 0);
    write_log("Quarn-2025-01-03.log", "ignored as well", 0);
    // Without a budget the tail is the last 6384 bytes of older plus all 10000 of newer, 16384
    // bytes in all; 0 keeps nothing, 10 keeps ten bytes of newer, and any budget of at least the
    // 20000 total bytes holds both files and reports no truncation.
    const Case cases[] = {
        {std::nullopt, older.substr(10000 - 6384) + newer, true},
        {0, "", true},
        {10, newer.substr(0, 10), true},
        {1000000, older + newer, false},
        {20000, older + newer, false},
    };
    for (const Case& c : cases) {
        auto logs = diagnostics_read_logs(paths(), c.max_bytes);
        ASSERT_TRUE(logs);
        EXPECT_EQ((*logs)["tail"], c.tail) << (c.max_bytes ? *c.max_bytes : 0);
        EXPECT_EQ((*logs)["truncated"], c.truncated);
        EXPECT_EQ((*logs)["files"], 2);
    }
}

TEST_F(DiagnosticsTest, ReadLogsSkipsTextThatIsNotUtf8ButCountsIt) {
    write_log("quarn-bad.log", "\xff\xfe bad", 1);
    write_log("quarn-good.log", "good", 2);
    // The invalid file is the newer one and is dropped, yet it still counts in files and makes
    // truncated true even though "good" fills the 4-byte budget exactly.
    auto logs = diagnostics_read_logs(paths(), 4);
    EXPECT_EQ((*logs)["tail"], "good");
    EXPECT_EQ((*logs)["files"], 2);
    EXPECT_EQ((*logs)["truncated"], true);
}

TEST(AttachmentName, AsciiLettersDigitsAndFewMarks) {
    // Accepted names are 1 to 128 ASCII characters drawn from letters, digits, '-', '_' and '.';
    // the rejected cases are an empty name, a blank, non-ASCII bytes, a slash and 129 characters.
    for (std::string good : {std::string("a"), std::string("img-1_2.png"), std::string(128, 'x')})
        EXPECT_TRUE(is_attachment_name(good)) << good;
    for (std::string bad : {std::string(), std::string("a b.png"), std::string("\xC3\xA9.png"), std::string("a/b"),
                            std::string(129, 'x')})
        EXPECT_FALSE(is_attachment_name(bad)) << bad;
}

TEST_F(DiagnosticsTest, ReportHoldsTheTextAcceptedAttachmentsAndMaskedLogs) {
    write_bytes(staging() / "shot.png", "PNG");
    write_bytes(staging() / "second.jpg", "JPG");
    write_bytes(staging() / "a b.png", "no");
    // These staged files exist, but their names fail the validator, so they are never copied.
    write_bytes(staging() / std::string(129, 'x'), "no");
    write_bytes(data_dir() / "secret.txt", "outside");
    // A symlink inside staging that points outside it must not bring its target into the report.
    fs::create_symlink(data_dir() / "secret.txt", staging() / "link.txt");
    std::string home = m_paths->home_dir()->string();
    // The log mentions the home directory twice; the copy must replace both with "~".
    write_log("quarn-2025-01-01.log", fmt::format("opened {}/Documents/x and {}\n", home, home), 1);
    write_log("quarn-raw.log", "bad \xff byte", 2);

    // Only shot.png and second.jpg end up copied: paths in either slash style are reduced to their
    // last component, while invalid names, "..", a climb to the parent, the symlink and a missing
    // file are left out without failing the report.
    auto report = diagnostics_prepare_report(
        paths(), "# Problem\n",
        {"shot.png", "/somewhere/else/second.jpg", "C:\\x\\second.jpg", "a b.png", std::string(129, 'x'), "",
         "..", "../secret.txt", "link.txt", "missing.png"},
        true);
    ASSERT_TRUE(report) << report.error();
    fs::path dir = (*report)["dir"].get<std::string>();
    EXPECT_EQ(dir.parent_path(), data_dir() / "reports");
    EXPECT_TRUE(dir.filename().string().starts_with("report-"));
    EXPECT_EQ(entries_of(dir), (std::vector<std::string>{"logs", "report.md", "second.jpg", "shot.png"}));
    EXPECT_EQ(read_bytes(dir / "report.md"), "# Problem\n");
    EXPECT_EQ(read_bytes(dir / "shot.png"), "PNG");
    EXPECT_EQ(read_bytes(dir / "logs" / "quarn-2025-01-01.log"), "opened ~/Documents/x and ~\n");
    // The copy replaces the invalid byte, while the original log checked next stays as written.
    EXPECT_EQ(read_bytes(dir / "logs" / "quarn-raw.log"), "bad \xEF\xBF\xBD byte");
    EXPECT_EQ(read_bytes(log_dir() / "quarn-raw.log"), "bad \xff byte");
}

TEST_F(DiagnosticsTest, ReportsNeverShareAFolderAndLogsAreOptional) {
    // Passing false leaves out the logs folder, so each of these reports holds only report.md.
    auto first = diagnostics_prepare_report(paths(), "one", {}, false);
    auto second = diagnostics_prepare_report(paths(), "two", {}, false);
    ASSERT_TRUE(first && second);
    fs::path first_dir = (*first)["dir"].get<std::string>();
    fs::path second_dir = (*second)["dir"].get<std::string>();
    // Two reports made back to back, possibly within one second, still get separate folders.
    EXPECT_NE(first_dir, second_dir);
    EXPECT_EQ(read_bytes(first_dir / "report.md"), "one");
    EXPECT_EQ(read_bytes(second_dir / "report.md"), "two");
    EXPECT_EQ(entries_of(second_dir), std::vector<std::string>{"report.md"});
}

TEST_F(DiagnosticsTest, ReportsOfOneSecondGetTheirOwnFolders) {
    fs::path reports = data_dir() / "reports";
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        // The same timestamp three times: the first folder takes the bare name and the later ones
        // add -1 and -2.
        auto folder = create_report_folder(reports, 1700000000);
        ASSERT_TRUE(folder) << folder.error();
        names.push_back(folder->filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"report-1700000000", "report-1700000000-1", "report-1700000000-2"}));
    // A plain file already holding the bare name counts as taken, so the folder gets -1.
    write_bytes(reports / "report-5", "a file in the way");
    EXPECT_EQ(create_report_folder(reports, 5)->filename(), "report-5-1");
}

TEST_F(DiagnosticsTest, OpenLogsFolderCreatesAndRevealsIt) {
    platform::RecordingOpener opener;
    // The folder is created when absent and then passed to the opener's reveal.
    ASSERT_TRUE(open_logs_folder(paths(), opener));
    EXPECT_TRUE(fs::is_directory(log_dir()));
    EXPECT_EQ(opener.revealed(), std::vector<fs::path>{log_dir()});
    // The opener's failure text comes back unchanged as the error.
    opener.fail_with("no file manager");
    EXPECT_EQ(open_logs_folder(paths(), opener).error(), "no file manager");
}

}  // namespace
}  // namespace quarn::diagnostics
