#include "store_test_support.h"

namespace quarn::local_store::testing {
namespace {

class AtomicWrite : public StoreTest {};

TEST_F(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporaryFile) {
    fs::path file = m_root / "deep" / "er" / "index.json";
    ASSERT_TRUE(write_atomic(file, "old"));
    ASSERT_TRUE(write_atomic(file, "new"));
    EXPECT_EQ(read_bytes(file), "new");
    EXPECT_EQ(entries_of(file.parent_path()), std::vector<std::string>{"index.json"});
}

TEST_F(AtomicWrite, FailedRenameRemovesTheTemporaryFile) {
    // A target that is a non-empty folder cannot be replaced by a file.
    fs::path target = m_root / "index.json";
    fs::create_directories(target / "inside");
    auto result = write_atomic(target, "bytes");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("(os error "), std::string::npos) << result.error();
    EXPECT_EQ(entries_of(m_root), std::vector<std::string>{"index.json"});
    EXPECT_TRUE(fs::is_directory(target / "inside"));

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

}  // namespace
}  // namespace quarn::local_store::testing
