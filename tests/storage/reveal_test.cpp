/*
 * Tests storage_reveal, which turns a storage category id into a folder and passes it to a
 * platform opener. The fixed categories have their folder created first, and the opener must
 * record that folder as the last one revealed. "vault" uses the configured path as it stands: a
 * missing folder fails with the OS's ENOENT text, and a blank path fails with a message. Unknown
 * ids and the opener's own failures come back as the call's error. A last test checks that the
 * real desktop opener refuses a path that does not exist.
 */
#include "platform/opener.h"
#include "storage/storage_test_support.h"

namespace quarn::storage::testing {
namespace {

class RevealTest : public StorageTest {
protected:
    // The opener records every path it is asked to reveal, read back with revealed(), and
    // fail_with makes its later reveals fail with the given text.
    platform::RecordingOpener m_opener;
};

TEST_F(RevealTest, CreatesTheCategorysFirstFolderAndRevealsIt) {
    struct Case {
        const char* id;
        fs::path folder;
    };
    // "recovery" sits two levels below data_dir() and "logs" resolves to log_dir(), outside the
    // data folder, so creation must handle nested and separate roots.
    const Case cases[] = {{"stt", data_dir() / "local-asr-models"},
                          {"inspirations", data_dir() / "inspirations"},
                          {"recovery", data_dir() / "live-translations" / "recovery"},
                          {"transcriptions", data_dir() / "local-transcriptions"},
                          {"reports", data_dir() / "reports"},
                          {"logs", log_dir()}};
    for (const Case& c : cases) {
        // ASSERT stops at the first category that fails, and the streamed id names it.
        ASSERT_TRUE(storage_reveal(paths(), m_opener, c.id)) << c.id;
        EXPECT_TRUE(fs::is_directory(c.folder)) << c.id;
        EXPECT_EQ(m_opener.revealed().back(), c.folder) << c.id;
    }
}

TEST_F(RevealTest, VaultIsRevealedAsConfiguredWithoutCreatingIt) {
    // The vault is disabled here but its path is still used: the failure is ENOENT, not "not
    // configured", so "enabled" does not gate revealing.
    write_vault_config({{"enabled", false}, {"path", vault_dir().string()}});
    auto missing = storage_reveal(paths(), m_opener, "vault");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), os_error_text(ENOENT));
    // A refused reveal must not create the vault folder as a side effect.
    EXPECT_FALSE(fs::exists(vault_dir()));

    fs::create_directories(vault_dir());
    ASSERT_TRUE(storage_reveal(paths(), m_opener, "vault"));
    EXPECT_EQ(m_opener.revealed().back(), vault_dir());

    // A path of only a space counts as unconfigured even when the vault is enabled.
    write_vault_config({{"enabled", true}, {"path", " "}});
    EXPECT_EQ(storage_reveal(paths(), m_opener, "vault").error(), "Vault folder is not configured");
}

TEST_F(RevealTest, FailuresReachTheCaller) {
    EXPECT_EQ(storage_reveal(paths(), m_opener, "bogus").error(), "Unknown storage category: bogus");
    m_opener.fail_with("no file manager");
    // The opener's failure text reaches the caller unchanged.
    EXPECT_EQ(storage_reveal(paths(), m_opener, "reports").error(), "no file manager");
}

TEST(DesktopOpener, RefusesAPathThatDoesNotExist) {
    auto opener = platform::make_desktop_opener();
    // The path is absent, so the call must fail before any file manager could be shown.
    auto revealed = opener->reveal("/nonexistent/quarn/folder");
    ASSERT_FALSE(revealed);
    EXPECT_EQ(revealed.error(), os_error_text(ENOENT));
}

}  // namespace
}  // namespace quarn::storage::testing
