// Quarn's built front end (frontend/dist, embedded) in real WebKitGTK under Xvfb: its module script
// runs from the app scheme under the page's own content security policy, an inline script does
// not, and each window label gets its view through the bridge.

#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "frontend_gtk/front_end_page.h"

namespace quarn::host::gtk {
namespace {

using namespace testing;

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

    keep_screenshot(*session, "main", "front-end-main.png");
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
