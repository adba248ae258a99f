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
    // The recordings view settles on its empty state: this host has no recordings.
    auto page = in_page(*session, "main", when_present("[data-view=recordings] .empty-state", R"(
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
          notices: [...document.querySelectorAll('.notice-text')].map((e) => e.textContent),
          dark: matchMedia('(prefers-color-scheme: dark)').matches,
          background: getComputedStyle(document.body).backgroundColor,
          violation: await refused,
          inlineRan: window.__inlineRan === true,
        };)"));
    EXPECT_EQ(page["window"], "main");
    EXPECT_EQ(page["titleBar"], true);
    // A command family this host does not bind yet shows no error on the first screen.
    EXPECT_EQ(page["notices"], Json::array()) << page.dump();
    EXPECT_EQ(page["dark"], false) << page.dump();
    EXPECT_EQ(page["background"], "rgb(246, 246, 244)") << page.dump();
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
    keep_screenshot(*session, "about", "front-end-about.png");
    ASSERT_TRUE(session->host().destroy("about"));
}

// The pages follow GTK's dark preference (which the desktop's setting drives) without a reload.
TEST(FrontEndWebKit, FollowsTheDarkPreference) {
    GTK_SESSION_OR_SKIP(session);
    FRONT_END_OR_SKIP();
    session->open("about", "index.html?window=about");
    auto theme = [&](const std::string& value) {
        return in_page(*session, "about", when_present(".version:not(:empty)", R"(
            await window.__QUARN__.invoke('plugin:window|set_theme', { label: 'about', value: ')" + value + R"(' });
            const wanted = ')" + value + R"(' === 'dark';
            for (let i = 0; i < 100 && matchMedia('(prefers-color-scheme: dark)').matches !== wanted; i++)
              await new Promise((r) => setTimeout(r, 50));
            return { dark: matchMedia('(prefers-color-scheme: dark)').matches,
                     background: getComputedStyle(document.body).backgroundColor };)"));
    };
    auto dark = theme("dark");
    EXPECT_EQ(dark["dark"], true) << dark.dump();
    EXPECT_EQ(dark["background"], "rgb(30, 31, 34)") << dark.dump();
    keep_screenshot(*session, "about", "front-end-about-dark.png");
    auto light = theme("light");
    EXPECT_EQ(light["dark"], false) << light.dump();
    ASSERT_TRUE(session->host().destroy("about"));
}

}  // namespace
}  // namespace quarn::host::gtk
