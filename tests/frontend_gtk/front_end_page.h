#pragma once
// Driving Quarn's built front end in a session window: scripts in the page, bounded waits and the
// screenshot kept as a test artifact.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "gtk_host/gtk_session.h"
#include "support/peer.h"

namespace quarn::host::gtk::testing {

#define FRONT_END_OR_SKIP()                                                                            \
    if (!std::filesystem::exists(std::filesystem::path(QUARN_SOURCE_DIR) / "frontend" / "dist" / "index.html")) \
    QUARN_PEER_MISSING("frontend/dist was not built (scripts/frontend build)")

inline Json in_page(GtkSession& session, const std::string& label, const std::string& body) {
    auto answer = session.script(label, body);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? Json::parse(*answer) : Json();
}

// Waits in the page (at most 10 s) for a selector, then answers `then`.
inline std::string when_present(const std::string& selector, const std::string& then) {
    return "for (let i = 0; i < 200 && !document.querySelector('" + selector +
           "'); i++) await new Promise((r) => setTimeout(r, 50));\n" + then;
}

// Lets the page paint, then keeps the whole display as <build>/test-artifacts/<name>.
inline void keep_screenshot(GtkSession& session, const std::string& label, const std::string& name) {
    in_page(session, label,
            "for (let i = 0; i < 2; i++) await new Promise((r) => requestAnimationFrame(r));"
            "await new Promise((r) => setTimeout(r, 1000)); return true;");
    std::filesystem::path artifacts = std::filesystem::path(QUARN_BINARY_DIR) / "test-artifacts";
    std::filesystem::create_directories(artifacts);
    std::filesystem::path shot = artifacts / name;
    std::filesystem::remove(shot);
    std::string command = "import -window root '" + shot.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(shot) && std::filesystem::file_size(shot) > 0);
}

}  // namespace quarn::host::gtk::testing
