// Microphone permission on Linux and the desktop's sound settings, started as a fixed program.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "live_translation/live_translation.h"
#include "support/eventually.h"

namespace quarn::live_translation {
namespace {

using quarn::testing::eventually;

// The key order is the one the front end reads. Calendar is reported as unsupported while both
// audio permissions are granted.
constexpr std::string_view kGranted =
    R"({"microphone":"granted","systemAudio":"granted","calendar":"unsupported","systemAudioRequired":true,"restartRequired":false})";

TEST(Permissions, EverythingIsGrantedInTheOrderTheFrontEndReads) {
    EXPECT_FALSE(microphone_access_denied());
    EXPECT_EQ(permission_status().dump(), kGranted);
    for (std::string_view kind : {"microphone", "systemAudio", "calendar"}) {
        auto status = request_permission(kind);
        ASSERT_TRUE(status) << kind;
        EXPECT_EQ(status->dump(), kGranted);
    }
    // Kinds are matched case-sensitively, so "Microphone" and the empty kind are refused.
    for (std::string_view kind : {"Microphone", "camera", ""}) {
        auto refused = request_permission(kind);
        ASSERT_FALSE(refused) << kind;
        EXPECT_EQ(refused.error(), "permission kind must be microphone or systemAudio");
    }
}

// Fake settings programs on a PATH of their own write down how they were started.
struct SoundSettings : ::testing::Test {
    // A fresh temporary directory that holds the fake programs and their "started" log.
    std::filesystem::path dir;
    // PATH and XDG_CURRENT_DESKTOP are saved here and put back in TearDown, including unsetting
    // the desktop if it was unset.
    std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::optional<std::string> saved_desktop =
        std::getenv("XDG_CURRENT_DESKTOP") ? std::optional<std::string>(std::getenv("XDG_CURRENT_DESKTOP")) : std::nullopt;

    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "quarn-settings-XXXXXX").string();
        // mkdtemp replaces the XXXXXX suffix in place and creates a unique directory.
        dir = mkdtemp(pattern.data());
        for (const char* program : {"gnome-control-center", "pavucontrol"}) {
            auto script = dir / program;
            // Each fake program appends its own path and arguments to "started". owner_all makes
            // it executable so it can be launched.
            std::ofstream(script) << "#!/bin/sh\necho \"$0 $*\" >> '" << (dir / "started").string() << "'\n";
            std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        }
        // The fake directory comes first on PATH, ahead of the system directories, so the fake
        // programs win.
        setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", saved_path.c_str(), 1);
        if (saved_desktop) setenv("XDG_CURRENT_DESKTOP", saved_desktop->c_str(), 1);
        else unsetenv("XDG_CURRENT_DESKTOP");
        std::filesystem::remove_all(dir);
    }
    // The log's contents, or "" before any program has run.
    std::string started() const {
        std::ifstream in(dir / "started");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(SoundSettings, TheMicrophonePaneOpensTheDesktopsSoundSettings) {
    setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
    open_privacy_pane("microphone");
    // The test polls instead of reading at once, so it does not rely on the program having run
    // when open_privacy_pane returns.
    ASSERT_TRUE(eventually([&] { return !started().empty(); }));
    // A desktop value containing GNOME opens gnome-control-center with the single argument
    // "sound".
    EXPECT_EQ(started(), (dir / "gnome-control-center").string() + " sound\n");
}

TEST_F(SoundSettings, ElsewhereTheMixerOpensAndOtherKindsOpenNothing) {
    unsetenv("XDG_CURRENT_DESKTOP");
    open_privacy_pane("systemAudio");
    open_privacy_pane("Microphone");
    ASSERT_TRUE(request_permission("microphone"));  // granted: nothing to open
    // The 200 ms wait gives any wrongly started program time to write to the log before it is
    // checked to be empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(started(), "");
    open_privacy_pane("microphone");
    ASSERT_TRUE(eventually([&] { return !started().empty(); }));
    // With no desktop set, pavucontrol starts with no arguments. The empty "$*" leaves a trailing
    // space after the path.
    EXPECT_EQ(started(), (dir / "pavucontrol").string() + " \n");
}

TEST_F(SoundSettings, WithoutAnyKnownProgramNothingHappens) {
    // With no known program on PATH and an unknown desktop, the call must return without failing.
    setenv("PATH", "/nonexistent", 1);
    setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
    open_privacy_pane("microphone");
    SUCCEED();
}

}  // namespace
}  // namespace quarn::live_translation
