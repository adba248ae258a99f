// The tray menu's texts are Chinese, and so are many users' notes: the set-up must install a font
// that covers Chinese, or they show as empty boxes.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace quarn::host::gtk {
namespace {

// Checks that the set-up script installs a font covering Chinese. It reads package names from the
// script's packages=( list, asks fontconfig which installed font files cover Chinese, and asks
// dpkg which package owns each file. The test passes if any owner is in the list. output_of runs a
// shell command and returns its standard output, or an empty string when the pipe cannot be
// opened.
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// The package names of the set-up script's list.
std::set<std::string> setup_packages() {
    std::ifstream in(std::filesystem::path(QUARN_SOURCE_DIR) / "scripts" / "setup");
    std::string script((std::istreambuf_iterator<char>(in)), {});
    auto start = script.find("packages=(");
    // The list ends at the first newline followed by a closing parenthesis. Text after # is cut
    // from each line, and only words shaped like package names are kept, which drops the
    // packages=( opener itself.
    auto end = script.find("\n)", start);
    std::set<std::string> names;
    std::istringstream list(script.substr(start, end - start));
    for (std::string line; std::getline(list, line);) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        for (std::string word; words >> word;)
            if (std::regex_match(word, std::regex("[a-z0-9][a-z0-9.+-]+"))) names.insert(word);
    }
    return names;
}

TEST(Setup, InstallsAFontThatCoversChinese) {
    auto packages = setup_packages();
    // libgtk-3-dev marks that the list was found and parsed at all.
    ASSERT_TRUE(packages.contains("libgtk-3-dev")) << "the package list was not found";
    std::istringstream fonts(output_of("fc-list :lang=zh file 2>/dev/null"));
    std::set<std::string> providers;
    for (std::string line; std::getline(fonts, line);) {
        std::string file = line.substr(0, line.find(':'));
        // dpkg -S prints the package, a colon, then the path, so the owner is the text before the
        // first colon. Files dpkg does not know give empty output and are skipped.
        std::string owner = output_of("dpkg -S '" + file + "' 2>/dev/null");
        owner = owner.substr(0, owner.find(':'));
        if (!owner.empty()) providers.insert(owner);
    }
    bool installed_by_setup = false;
    for (const auto& provider : providers) installed_by_setup = installed_by_setup || packages.contains(provider);
    EXPECT_TRUE(installed_by_setup) << "no package of scripts/setup provides a font with Chinese; installed ones come from "
                                    << ::testing::PrintToString(providers);
}

}  // namespace
}  // namespace quarn::host::gtk
