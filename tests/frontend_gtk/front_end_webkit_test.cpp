// Quarn's built front end (frontend/dist, embedded) in real WebKitGTK under Xvfb: its module script
// runs from the app scheme under the page's own content security policy, an inline script does
// not, and each window label gets its view through the bridge.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "host_gtk/gtk_session.h"

namespace quarn::host::gtk {
namespace {

namespace fs = std::filesystem;
using testing::GtkSession;

#define FRONT_END_OR_SKIP()                                                          \
    if (!fs::exists(fs::path(QUARN_SOURCE_DIR) / "frontend" / "dist" / "index.html")) \
    GTEST_SKIP() << "frontend/dist was not built (scripts/frontend build)"

Json in_page(GtkSession& session, const std::string& label, const std::string& body) {
    auto answer = session.script(label, body);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? Json::parse(*answer) : Json();
}

// Waits in the page (at most 10 s) for a selector, then answers `then`.
std::string when_present(const std::string& selector, const std::string& then) {
    return "for (let i = 0; i < 200 && !document.querySelector('" + selector +
           "'); i++) await new Promise((r) => setTimeout(r, 50));\n" + then;
}

TEST(FrontEndWebKit, MainRunsUnderItsPolicyAndRefusesAnInlineScript) {
    GTK_SESSION_OR_SKIP(session);
    FRONT_END_OR_SKIP();
    session->open("main", "index.html");
    auto page = in_page(*session, "main", when_present(".notice", R"(
        const refused = new Promise((resolve) => {
          document.addEventListener('securitypolicyviolation', (e) => resolve(e.effectiveDirective || e.violatedDirective));
          setTimeout(() => resolve(null), 5000);
        });
        const inline = document.createElement('script');
        inline.textContent = 'window.__inlineRan = true';
        document.body.append(inline);
        return {
          window: document.documentElement.dataset.window,
          titleBar: !!document.querySelector('.title-bar [data-action="close"]'),
          notice: document.querySelector('.notice') ? document.querySelector('.notice-text').textContent : null,
          violation: await refused,
          inlineRan: window.__inlineRan === true,
        };)"));
    EXPECT_EQ(page["window"], "main");
    EXPECT_EQ(page["titleBar"], true);
    // Until local transcription is bound, the home view says so instead of failing silently.
    EXPECT_TRUE(page["notice"].is_string()) << page.dump();
    ASSERT_TRUE(page["violation"].is_string()) << page.dump();
    EXPECT_TRUE(page["violation"].get<std::string>().starts_with("script-src")) << page.dump();
    EXPECT_EQ(page["inlineRan"], false);

    // The screenshot follows the next paints of the page.
    in_page(*session, "main", "await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 300))); return true;");
    fs::path artifacts = fs::path(QUARN_BINARY_DIR) / "test-artifacts";
    fs::create_directories(artifacts);
    fs::path shot = artifacts / "front-end-main.png";
    fs::remove(shot);
    std::string command = "import -window root '" + shot.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 0);
    ASSERT_TRUE(session->host().destroy("main"));
}

TEST(FrontEndWebKit, AboutShowsTheVersionTheHostReports) {
    GTK_SESSION_OR_SKIP(session);
    FRONT_END_OR_SKIP();
    session->open("about", "index.html?window=about");
    auto version = in_page(*session, "about", when_present(".version:not(:empty)", R"(
        return document.querySelector('.version').textContent;)"));
    EXPECT_EQ(version, "Version " + std::string(config::kAppVersion));
    ASSERT_TRUE(session->host().destroy("about"));
}

}  // namespace
}  // namespace quarn::host::gtk
