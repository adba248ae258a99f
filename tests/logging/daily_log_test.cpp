/*
 * Tests a writer that appends text to one log file per day in a given folder, driven by a fake
 * clock that supplies both the date string and a steady time point. Each test builds the writer
 * from a folder and the clock, calls write (and sometimes flush), then moves the clock and reads
 * the files back. Open descriptors are counted through /proc/self/fd to show that the previous
 * day's file is closed after the date changes. The tests also cover a deleted file, a missing
 * folder and the file-name pattern.
 */
#include <gtest/gtest.h>

#include "logging/daily_log.h"
#include "logging/log_test_support.h"

namespace quarn::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The writer reads the date and the time through these lambdas on each call, so a test changes
// them by assigning the fields directly.
struct FakeClock {
    std::string date = "2025-03-07";
    std::chrono::steady_clock::time_point now{};

    // The lambdas capture this, so the FakeClock must outlive any writer built from the returned
    // clock.
    LogClock clock() {
        return {[this] { return date; }, [this] { return now; }};
    }
};

// How many of this process's descriptors are open on file.
int open_handles_to(const fs::path& file) {
    // Descriptor links resolve to absolute canonical paths, so the expected path is canonicalized
    // first to compare equal.
    const fs::path target = fs::weakly_canonical(file);
    int count = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // Entries that are not links, or that vanish while iterating, fail with ec set and simply
        // do not match.
        if (fs::read_symlink(fd.path(), ec) == target) ++count;
    }
    return count;
}

TEST(DailyLogWriter, AppendsToTheDayFileAndReportsEveryByteWritten) {
    testing::TempDir dir;
    // The existing line proves the writer appends rather than truncating the day file.
    std::ofstream(dir.path() / "quarn-2025-03-07.log") << "earlier\n";
    FakeClock clock;
    DailyLogWriter writer(dir.path(), clock.clock());

    // write returns the number of bytes it took, here 2 for "a\n".
    EXPECT_EQ(writer.write("a\n"), 2u);
    EXPECT_EQ(writer.write("bc\n"), 3u);
    writer.flush();
    EXPECT_EQ(testing::read_file(dir.path() / "quarn-2025-03-07.log"), "earlier\na\nbc\n");
}

TEST(DailyLogWriter, FirstWriteAfterMidnightGoesToTheNewFileAndClosesTheOld) {
    testing::TempDir dir;
    FakeClock clock;
    DailyLogWriter writer(dir.path(), clock.clock());
    const auto day1 = dir.path() / "quarn-2025-03-07.log";
    const auto day2 = dir.path() / "quarn-2025-03-08.log";

    writer.write("late\n");
    // One descriptor means the writer keeps the day file open between writes.
    EXPECT_EQ(open_handles_to(day1), 1);
    clock.date = "2025-03-08";
    // Steady time moves forward together with the date, as it would across a real midnight.
    clock.now += 1s;
    writer.write("early\n");

    EXPECT_EQ(testing::read_file(day1), "late\n");
    EXPECT_EQ(testing::read_file(day2), "early\n");
    EXPECT_EQ(open_handles_to(day1), 0);
    EXPECT_EQ(open_handles_to(day2), 1);
}

TEST(DailyLogWriter, DeletedFileIsCreatedAgainAtTheNextExistenceCheck) {
    testing::TempDir dir;
    FakeClock clock;
    DailyLogWriter writer(dir.path(), clock.clock());
    const auto file = dir.path() / "quarn-2025-03-07.log";

    writer.write("1\n");
    fs::remove(file);
    // At 59 seconds after the first write the file is still not checked, so "lost" goes to the
    // deleted file.
    clock.now += 59s;
    writer.write("lost\n");
    EXPECT_FALSE(fs::exists(file));

    // At 60 seconds the existence check runs, creates the file again and both later lines land in
    // it.
    clock.now += 1s;
    writer.write("2\n");
    writer.write("3\n");
    EXPECT_EQ(testing::read_file(file), "2\n3\n");
}

TEST(DailyLogWriter, FileThatCannotBeOpenedDropsTheBlockAndIsRetriedOnTheNextWrite) {
    testing::TempDir dir;
    const auto log_dir = dir.path() / "missing";
    FakeClock clock;
    DailyLogWriter writer(log_dir, clock.clock());

    // The count still reports all 8 bytes even though the block is dropped.
    EXPECT_EQ(writer.write("dropped\n"), 8u);
    // The writer does not create its folder itself.
    EXPECT_FALSE(fs::exists(log_dir));

    fs::create_directory(log_dir);
    writer.write("kept\n");
    EXPECT_EQ(testing::read_file(log_dir / "quarn-2025-03-07.log"), "kept\n");
}

TEST(DailyLogWriter, FileNameCarriesTheDate) {
    EXPECT_EQ(DailyLogWriter::file_name("2025-03-07"), "quarn-2025-03-07.log");
}

}  // namespace
}  // namespace quarn::logging
