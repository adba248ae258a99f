/*
 * Checks UniqueFd, which owns a POSIX file descriptor, and the write_all, pwrite_all and
 * pread_exact helpers, each test working on a fresh temporary file. Whether a descriptor is still
 * open is judged with fcntl, because the raw number stays the same after it is closed.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/fd.h"

namespace quarn::core {
namespace {

namespace fs = std::filesystem;

// F_GETFD returns -1 on a descriptor that is not open, which is how the tests see whether a close
// happened.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

class TempFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quarn-fd-test-XXXXXX").string();
        // mkstemp fills in the XXXXXX of pattern in place and opens the file. The descriptor is
        // wrapped only so it closes when SetUp returns, leaving just the path.
        UniqueFd fd(::mkstemp(pattern.data()));
        ASSERT_TRUE(fd);
        m_path = pattern;
    }
    void TearDown() override { fs::remove(m_path); }
    // Each call opens a new descriptor on the same file, so every reader and writer has its own
    // position.
    UniqueFd open(int flags) const { return UniqueFd(::open(m_path.c_str(), flags | O_CLOEXEC)); }

    fs::path m_path;
};

TEST_F(TempFile, TheOwnerClosesOnceAndHandsOver) {
    UniqueFd first = open(O_RDONLY);
    const int raw = first.get();
    ASSERT_TRUE(is_open(raw));
    // Moving transfers ownership and leaves the source empty, so only one wrapper ever closes raw.
    UniqueFd second = std::move(first);
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), raw);
    {
        // The last owner closes the descriptor when third leaves this block.
        UniqueFd third = std::move(second);
    }
    EXPECT_FALSE(is_open(raw));

    UniqueFd kept = open(O_RDONLY);
    // release hands the descriptor out without closing it, so the test closes it by hand.
    const int released = kept.release();
    EXPECT_TRUE(is_open(released));
    ::close(released);

    UniqueFd closed = open(O_RDONLY);
    const int was = closed.get();
    // close reports success and empties the wrapper.
    EXPECT_TRUE(closed.close());
    EXPECT_FALSE(closed);
    EXPECT_FALSE(is_open(was));
}

TEST_F(TempFile, WriteAllAndPreadExact) {
    UniqueFd writer = open(O_WRONLY);
    const std::string text(200'000, 'x');
    // 200 000 bytes followed by "end" must all land, so the text starts at 0 and "end" sits at
    // offset 200 000.
    ASSERT_TRUE(write_all(writer.get(), text + "end"));

    UniqueFd reader = open(O_RDONLY);
    std::string tail(3, '\0');
    ASSERT_TRUE(pread_exact(reader.get(), tail, text.size()));
    EXPECT_EQ(tail, "end");
    std::string past(4, '\0');
    // Reading 4 bytes at offset 200 000 finds only 3, and the short read is an error rather than a
    // partial fill.
    EXPECT_EQ(pread_exact(reader.get(), past, text.size()).error(), "failed to fill whole buffer");

    EXPECT_EQ(write_all(reader.get(), "x").error(), "Bad file descriptor (os error 9)");
    // An empty buffer is satisfied at once, whatever the offset.
    EXPECT_TRUE(pread_exact(reader.get(), std::span<char>(), 0));
}

TEST_F(TempFile, PwriteAllWritesAtItsOffsetAndLeavesThePosition) {
    UniqueFd writer = open(O_WRONLY);
    ASSERT_TRUE(write_all(writer.get(), "head"));
    ASSERT_TRUE(pwrite_all(writer.get(), std::string(100'000, 'y') + "tail", 10));
    ASSERT_TRUE(pwrite_all(writer.get(), "HE", 0));
    ASSERT_TRUE(write_all(writer.get(), "!"));  // still at 4: the positional writes did not move it

    UniqueFd reader = open(O_RDONLY);
    std::string start(10, '\0');
    ASSERT_TRUE(pread_exact(reader.get(), start, 0));
    // Bytes 5 to 9 were never written and read back as zeros. The y run starts at offset 10, so
    // "tail" begins at 10 + 100 000.
    EXPECT_EQ(start, std::string("HEad!\0\0\0\0\0", 10));
    std::string tail(4, '\0');
    ASSERT_TRUE(pread_exact(reader.get(), tail, 100'010));
    EXPECT_EQ(tail, "tail");
    EXPECT_EQ(pwrite_all(reader.get(), "x", 0).error(), "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace quarn::core
