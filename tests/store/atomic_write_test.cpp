/*
 * Tests write_atomic and the write_records call built on it, which write through a temporary file
 * next to the target. They create missing parent folders, replace the target, and on failure
 * remove the temporary and report the OS error. Paths with no parent or no file name are refused.
 * remove_stale_temporaries sweeps files named "<name>.<pid>-<n>.tmp" whose process has ended, down
 * to a limited depth, and returns how many it removed.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "store_test_support.h"

namespace quarn::local_store::testing {
namespace {

class AtomicWrite : public StoreTest {};

TEST_F(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporaryFile) {
    // Neither "deep" nor "er" exists yet, so the first write must create them.
    fs::path file = m_root / "deep" / "er" / "index.json";
    ASSERT_TRUE(write_atomic(file, "old"));
    ASSERT_TRUE(write_atomic(file, "new"));
    EXPECT_EQ(read_bytes(file), "new");
    // Only the target remains, so the temporary was renamed into place each time.
    EXPECT_EQ(entries_of(file.parent_path()), std::vector<std::string>{"index.json"});
}

TEST_F(AtomicWrite, FailedRenameRemovesTheTemporaryFile) {
    // A target that is a non-empty folder cannot be replaced by a file.
    fs::path target = m_root / "index.json";
    fs::create_directories(target / "inside");
    auto result = write_atomic(target, "bytes");
    ASSERT_FALSE(result);
    // The error carries the OS error in "(os error N)" form.
    EXPECT_NE(result.error().find("(os error "), std::string::npos) << result.error();
    EXPECT_EQ(entries_of(m_root), std::vector<std::string>{"index.json"});
    EXPECT_TRUE(fs::is_directory(target / "inside"));

    // An empty record list still goes through the same write and fails the same way, leaving
    // nothing behind.
    auto records = write_records(target, {});
    ASSERT_FALSE(records);
    EXPECT_EQ(entries_of(m_root), std::vector<std::string>{"index.json"});
}

TEST_F(AtomicWrite, PathsWithoutParentOrFileName) {
    struct Case {
        fs::path path;
        const char* error;
    } cases[] = {
        {"index.json", "Write target has no parent directory"},
        {m_root / "folder" / "", "Write target has no file name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto result = write_atomic(c.path, "x");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
}

TEST_F(AtomicWrite, TemporariesOfWritersThatNoLongerRunAreRemoved) {
    // A child that exits at once and is reaped gives a process id known to belong to a process
    // that has ended.
    pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const fs::path data = m_root / "data";
    struct Case {
        fs::path path;
        bool removed;
    } cases[] = {
        {data / "local-todos" / fmt::format("index.json.{}-0.tmp", ended), true},
        {data / "local-todos" / fmt::format("index.json.{}-17.tmp", ended), true},
        {data / "a" / "b" / "c" / fmt::format("tracks.json.{}-2.tmp", ended), true},
        {data / "a" / "b" / "c" / "d" / fmt::format("tracks.json.{}-3.tmp", ended), false},  // deeper than the sweep
        {data / "local-todos" / fmt::format("index.json.{}-3.tmp", ::getpid()), false},     // this process
        {data / "local-todos" / "index.json.1-3.tmp", false},                              // a running process
        {data / "local-todos" / "session.json.tmp", false},
        {data / "local-todos" / fmt::format("notes.{}.tmp", ended), false},
        {data / "local-todos" / fmt::format("index.json.{}-x.tmp", ended), false},
        {data / "local-todos" / fmt::format("{}-1.tmp", ended), false},
        {data / "local-todos" / "index.json", false},
    };
    for (const Case& c : cases) write_bytes(c.path, "bytes");
    const fs::path folder_named_so = data / "local-todos" / fmt::format("old.{}-4.tmp", ended);
    fs::create_directories(folder_named_so);

    // Only the -0, -17 and a/b/c entries go: three folders below data is as deep as the sweep
    // reaches. Kept entries belong to running processes (this one, or pid 1), lack the "<pid>-<n>"
    // form, or are not temporaries.
    EXPECT_EQ(remove_stale_temporaries(data), 3u);
    for (const Case& c : cases) EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;
    // Only files are swept, not folders whose names match.
    EXPECT_TRUE(fs::is_directory(folder_named_so));
    // A missing root is not an error and removes nothing.
    EXPECT_EQ(remove_stale_temporaries(m_root / "missing"), 0u);
}

}  // namespace
}  // namespace quarn::local_store::testing
