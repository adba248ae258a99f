/*
 * Tests how media folders are chosen from local-vault/config.json. A parameterized table pairs raw
 * config texts with the expected root and the four per-kind subfolders. Other tests cover an
 * unreadable config, which folders media_dir creates, how inside_media_folders judges a file, how
 * resolve_vault_folder expands a configured path against HOME or USERPROFILE, and that
 * configured_vault_folder ignores the enabled flag.
 */
#include <cstdlib>

#include "storage/storage.h"
#include "storage/storage_test_support.h"
#include "support/env_guard.h"

namespace quarn::storage::testing {
namespace {

// One configuration and the layout expected from it; the four folder names are relative to the
// chosen root.
struct LayoutCase {
    const char* name;
    std::string config;  // raw config.json; empty for none
    bool in_vault;       // root is the vault folder, else the data folder
    const char* inspirations;
    const char* live;
    const char* edits;
    const char* card;
};

class MediaDirTest : public StorageTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(MediaDirTest, ChoosesRootAndLayoutFromTheConfiguration) {
    const LayoutCase& c = GetParam();
    std::string config = c.config;
    // The placeholder "VAULT" is replaced by this fixture's vault folder, so the table can hold
    // fixed text.
    if (auto at = config.find("VAULT"); at != std::string::npos) config.replace(at, 5, vault_dir().string());
    // An empty config writes no file at all, which is the NoConfig case.
    if (!config.empty()) write_bytes(data_dir() / "local-vault" / "config.json", config);
    fs::path root = c.in_vault ? vault_dir() : data_dir();
    EXPECT_EQ(*media_dir(paths(), MediaKind::Inspirations), root / c.inspirations);
    EXPECT_EQ(*media_dir(paths(), MediaKind::LiveRecordings), root / c.live);
    EXPECT_EQ(*media_dir(paths(), MediaKind::AudioEdits), root / c.edits);
    EXPECT_EQ(*media_dir(paths(), MediaKind::CardRecordings), root / c.card);
    // media_dir returns the path without creating it.
    EXPECT_FALSE(fs::exists(root / c.inspirations));
}

// Both arrays follow the LayoutCase field order: inspirations, live, edits, card.
constexpr const char* kData[] = {"inspirations", "live-translations/recovery", "audio-edits", "recordings/card"};
constexpr const char* kVault[] = {"Inspirations", "Recordings", "Transcriptions", "Recordings/Card"};

INSTANTIATE_TEST_SUITE_P(
    Layouts, MediaDirTest,
    ::testing::Values(
        LayoutCase{"NoConfig", "", false, kData[0], kData[1], kData[2], kData[3]},
        LayoutCase{"Enabled", R"({"enabled": true, "path": "VAULT"})", true, kVault[0], kVault[1], kVault[2], kVault[3]},
        LayoutCase{"Disabled", R"({"enabled": false, "path": "VAULT"})", false, kData[0], kData[1], kData[2], kData[3]},
        LayoutCase{"EnabledBlankPath", R"({"enabled": true, "path": "   "})", false, kVault[0], kVault[1], kVault[2], kVault[3]},
        LayoutCase{"EnabledNullPath", R"({"enabled": true, "path": null})", false, kVault[0], kVault[1], kVault[2], kVault[3]},
        LayoutCase{"NoEnabledKey", R"({"path": "VAULT"})", false, kData[0], kData[1], kData[2], kData[3]},
        LayoutCase{"EnabledNotBool", R"({"enabled": "yes", "path": "VAULT"})", false, kData[0], kData[1], kData[2], kData[3]},
        LayoutCase{"PathNotText", R"({"enabled": true, "path": 5})", false, kData[0], kData[1], kData[2], kData[3]},
        LayoutCase{"DuplicateKey", R"({"enabled": true, "enabled": true, "path": "VAULT"})", false, kData[0], kData[1], kData[2], kData[3]},
        LayoutCase{"NotJson", "{enabled", false, kData[0], kData[1], kData[2], kData[3]},
        LayoutCase{"ExtraKeysIgnored", R"({"enabled": true, "path": "VAULT", "x": [1]})", true, kVault[0], kVault[1], kVault[2], kVault[3]}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StorageTest, UnreadableConfigurationFailsEveryMediaFolder) {
    // A directory in place of config.json makes reading it fail, and media_dir passes on the OS
    // text for EISDIR.
    fs::create_directories(data_dir() / "local-vault" / "config.json");
    auto dir = media_dir(paths(), MediaKind::Inspirations);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), os_error_text(EISDIR));

    fs::remove(data_dir() / "local-vault" / "config.json");
    // A path byte that is not valid UTF-8 makes loading the config fail.
    write_bytes(data_dir() / "local-vault" / "config.json", "{\"enabled\": true, \"path\": \"\xff\"}");
    EXPECT_FALSE(load_vault_config(paths()));
}

TEST_F(StorageTest, MediaDirCreatesOnlyTheDataAndConfigFolders) {
    ASSERT_TRUE(media_dir(paths(), MediaKind::CardRecordings));
    // Resolving a folder creates only local-vault, left empty, and not the media folder itself.
    EXPECT_EQ(entries_of(data_dir()), std::vector<std::string>{"local-vault"});
    EXPECT_EQ(entries_of(data_dir() / "local-vault"), std::vector<std::string>{});
}

TEST_F(StorageTest, FilesInsideTheMediaFoldersOfTheCurrentLayout) {
    for (const char* folder : kData) write_bytes(data_dir() / folder / "a.wav", "RIFF");
    write_bytes(data_dir() / "live-translations/recovery/session-1/master.wav", "RIFF");
    write_bytes(m_root / "elsewhere" / "b.wav", "RIFF");
    // link.wav sits in a media folder but points outside; to-edit.wav sits outside but points in,
    // so the cases below show membership judged by where a file resolves.
    fs::create_symlink(m_root / "elsewhere" / "b.wav", data_dir() / "audio-edits" / "link.wav");
    fs::create_symlink(data_dir() / "audio-edits" / "a.wav", m_root / "elsewhere" / "to-edit.wav");
    struct Case {
        fs::path file;
        bool inside;
    } cases[] = {
        {data_dir() / "inspirations/a.wav", true},
        {data_dir() / "live-translations/recovery/session-1/master.wav", true},
        {data_dir() / "audio-edits/a.wav", true},
        {data_dir() / "audio-edits/../audio-edits/a.wav", true},
        {data_dir() / "recordings/card/a.wav", true},
        {data_dir() / "audio-edits", false},                    // a media folder itself
        {data_dir() / "audio-edits/missing.wav", false},
        {data_dir() / "audio-edits/link.wav", false},           // leads outside
        {m_root / "elsewhere/to-edit.wav", true},               // leads inside
        {m_root / "elsewhere/b.wav", false},
        {data_dir() / "audio-edits/../elsewhere.wav", false},
    };
    // A file counts when it exists and resolves below a media folder; ".." segments are resolved
    // first, and the media folder itself does not count.
    for (const Case& c : cases) EXPECT_EQ(inside_media_folders(paths(), c.file), c.inside) << c.file;

    // With the vault on, the data folder's media are no longer where Quarn keeps its own.
    enable_vault();
    write_bytes(vault_dir() / "Transcriptions" / "c.m4a", "x");
    EXPECT_TRUE(inside_media_folders(paths(), vault_dir() / "Transcriptions" / "c.m4a"));
    // After enable_vault the vault folders are the media folders, and the data folder's
    // audio-edits no longer counts.
    EXPECT_FALSE(inside_media_folders(paths(), data_dir() / "audio-edits" / "a.wav"));
}

using quarn::testing::EnvGuard;

TEST(ResolveVaultFolder, RelativePathsLieBelowTheHomeFolder) {
    EnvGuard home("HOME"), profile("USERPROFILE");
    setenv("HOME", "/home/a", 1);
    unsetenv("USERPROFILE");
    struct Case {
        std::optional<std::string> path;
        std::string expected;  // empty: "Vault folder is not configured"
    };
    // Surrounding whitespace is trimmed; "~" alone or before '/' or '\' becomes HOME, and other
    // relative paths go below HOME as written, so "./v" stays and "~user" is not expanded. Blank
    // or missing paths are not configured.
    const Case cases[] = {{" ~/Notes", "/home/a/Notes"},
                          {"~\\Notes", "/home/a/Notes"},
                          {" ~ ", "/home/a"},
                          {"relative/v", "/home/a/relative/v"},
                          {"./v", "/home/a/./v"},
                          {"~user/v", "/home/a/~user/v"},
                          {"\t/abs/v \n", "/abs/v"},
                          {"   ", ""},
                          {std::nullopt, ""}};
    for (const Case& c : cases) {
        auto folder = resolve_vault_folder(VaultConfig{true, c.path});
        if (c.expected.empty()) {
            ASSERT_FALSE(folder);
            EXPECT_EQ(folder.error(), "Vault folder is not configured");
        } else {
            ASSERT_TRUE(folder) << folder.error();
            EXPECT_EQ(*folder, fs::path(c.expected));
        }
    }
    unsetenv("HOME");
    // With HOME unset, USERPROFILE supplies the home folder.
    setenv("USERPROFILE", "/profile/b", 1);
    EXPECT_EQ(*resolve_vault_folder(VaultConfig{true, "~/Notes"}), fs::path("/profile/b/Notes"));
    unsetenv("USERPROFILE");
    // With neither set, relative and tilde paths fail, while absolute ones still resolve.
    for (const char* path : {"~/Notes", "~", "Notes"})
        EXPECT_EQ(resolve_vault_folder(VaultConfig{true, path}).error(), "Cannot resolve the home directory") << path;
    EXPECT_EQ(*resolve_vault_folder(VaultConfig{true, "/abs"}), fs::path("/abs"));
}

TEST_F(StorageTest, ConfiguredVaultFolderIgnoresTheEnabledFlag) {
    write_vault_config({{"enabled", false}, {"path", vault_dir().string()}});
    // The result wraps an optional in an expected, hence the double dereference; a disabled config
    // still yields its folder.
    EXPECT_EQ(**configured_vault_folder(paths()), vault_dir());
    write_vault_config({{"enabled", true}, {"path", "  "}});
    // A blank path gives an empty optional rather than an error.
    EXPECT_EQ(*configured_vault_folder(paths()), std::nullopt);
}

}  // namespace
}  // namespace quarn::storage::testing
