/*
 * Checks the generated application settings, the main window declaration, the package context, and
 * the semantic version and URL parsers against exact values. Each test takes its own copy from
 * app_settings(), main_window_declaration() or generated_context(), so the one test that edits a
 * window copy affects no other. The main window is compared both with the settings' only window
 * and with a default-constructed WindowDeclaration, so a field that leaves its default without
 * being listed here fails. The parser tests cover accepted text, rejection with a fixed error
 * message, and version ordering.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "config/config.h"

namespace quarn::config {
namespace {

// The same version is checked again as separate numbers in the generated package context below, so
// changing it means updating both tests.
TEST(AppSettings, IdentityIsExact) {
    auto settings = app_settings();
    EXPECT_EQ(settings.product_name, "Quarn");
    EXPECT_EQ(settings.version, "1.1.13");
    EXPECT_EQ(settings.identifier, "com.quarn.vellumkit");
}

TEST(AppSettings, BuildAndBundle) {
    auto settings = app_settings();
#ifdef NDEBUG
    EXPECT_FALSE(settings.build.development_url.has_value());
#else
    ASSERT_TRUE(settings.build.development_url.has_value());
    const auto& dev = *settings.build.development_url;
    EXPECT_EQ(dev.text, "http://127.0.0.1:5174/");
    EXPECT_EQ(dev.scheme, "http");
    EXPECT_EQ(dev.host, "127.0.0.1");
    EXPECT_EQ(dev.port, 5174);
    EXPECT_EQ(dev.path, "/");
#endif
    EXPECT_EQ(settings.build.frontend_dist, std::filesystem::path("../dist"));
    // Vectors compare element by element, so icon order matters as well as membership.
    EXPECT_EQ(settings.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                               "icons/128x128@2x.png", "icons/icon.icns",
                                                               "icons/icon.ico"}));
}

TEST(AppSettings, NoContentSecurityPolicyAndNoFrozenPrototypes) {
    auto settings = app_settings();
    EXPECT_FALSE(settings.app.security.content_security_policy.has_value());
    EXPECT_FALSE(settings.app.security.freeze_prototype);
}

TEST(AppSettings, OnlyTheUpdaterHasPluginSettings) {
    auto settings = app_settings();
    // The count is asserted first, so only the updater entry can be present when the checks below
    // run.
    ASSERT_EQ(settings.plugins.size(), 1u);
    const auto& updater = settings.plugins.at("updater");
    ASSERT_TRUE(updater.is_object());
    EXPECT_EQ(updater.size(), 3u);
    ASSERT_EQ(updater.at("endpoints").size(), 1u);
    // Converting the json element to std::string throws if the element is not a string, which
    // fails the test.
    std::string endpoint = updater.at("endpoints")[0];
    EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
    EXPECT_TRUE(endpoint.ends_with("/updates/latest.json")) << endpoint;
    // Beyond its prefix and suffix, the endpoint must parse as a URL whose path is exactly the
    // update file. On failure, error() shows the parser's message.
    auto parsed = parse_url(endpoint);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->path, "/updates/latest.json");
    std::string pubkey = updater.at("pubkey");
    EXPECT_EQ(pubkey.size(), 152u);
    EXPECT_EQ(updater.at("windows"), (nlohmann::json{{"installMode", "passive"}}));
}

TEST(MainWindow, IsTheOnlyDeclaredWindow) {
    auto windows = app_settings().app.windows;
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0], main_window_declaration());
}

TEST(MainWindow, DiffersFromTheDefaultsOnlyWhereItSaysSo) {
    auto window = main_window_declaration();
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.url, (PageLocation{PageLocation::Kind::app_path, "index.html"}));
    EXPECT_EQ(window.title, " ");
    EXPECT_FALSE(window.drag_drop_enabled);
    EXPECT_EQ(window.width, 690.0);
    EXPECT_EQ(window.height, 450.0);
    EXPECT_EQ(window.min_width, 560.0);
    EXPECT_EQ(window.min_height, 400.0);
    EXPECT_FALSE(window.max_width.has_value());
    EXPECT_FALSE(window.max_height.has_value());
    EXPECT_TRUE(window.transparent);
    EXPECT_FALSE(window.decorations);

    // Resets each field asserted above to its default. If window then equals defaults, every other
    // field, such as label, url and the unset maximum sizes, already had its default value, so any
    // override not listed above fails here.
    WindowDeclaration defaults;
    window.title = defaults.title;
    window.drag_drop_enabled = defaults.drag_drop_enabled;
    window.width = defaults.width;
    window.height = defaults.height;
    window.min_width = defaults.min_width;
    window.min_height = defaults.min_height;
    window.transparent = defaults.transparent;
    window.decorations = defaults.decorations;
    EXPECT_EQ(window, defaults);
}

TEST(MainWindow, DefaultsAreTheHostDefaults) {
    WindowDeclaration d;
    EXPECT_EQ(d.label, "main");
    EXPECT_TRUE(d.create && d.drag_drop_enabled && d.resizable && d.maximizable && d.minimizable && d.closable &&
                d.focus && d.focusable && d.visible && d.decorations && d.shadow && d.allow_link_preview &&
                d.general_autofill_enabled);
    EXPECT_FALSE(d.center || d.fullscreen || d.transparent || d.maximized || d.always_on_top || d.skip_taskbar ||
                 d.incognito || d.javascript_disabled || d.use_https_scheme);
    EXPECT_EQ(d.width, 800.0);
    EXPECT_EQ(d.height, 600.0);
    EXPECT_EQ(d.title.size(), 9u);
    // Each of these must be false in a boolean context, which for the optional and pointer-like
    // fields means unset.
    EXPECT_FALSE(d.x || d.y || d.min_width || d.devtools || d.parent || d.theme || d.background_throttling);
    EXPECT_EQ(d.title_bar_style, TitleBarStyle::visible);
    EXPECT_EQ(d.scroll_bar_style, ScrollBarStyle::default_style);
}

TEST(AppContext, PackageIdentityAndAccessAuthority) {
    auto context = generated_context();
    EXPECT_EQ(context.package.name, "Quarn");
    EXPECT_EQ(context.package.version.major, 1u);
    EXPECT_EQ(context.package.version.minor, 1u);
    EXPECT_EQ(context.package.version.patch, 13u);
    EXPECT_EQ(context.package.version.pre_release, "");
    EXPECT_EQ(context.package.version.build_metadata, "");
    EXPECT_EQ(context.package.authors, "Quarn");
    EXPECT_EQ(context.package.description, "Quarn macOS desktop shell");
    EXPECT_EQ(context.package.package_name, "quarn-app");
    EXPECT_EQ(context.settings.identifier, "com.quarn.vellumkit");
    ASSERT_NE(context.access, nullptr);
    // Compared by address: the context points at the one access_authority() object rather than at
    // a copy.
    EXPECT_EQ(context.access, &access_authority());
    EXPECT_FALSE(context.access->rules.own_commands_checked);
}

// One row of the parameterised parse test. Rows marked invalid leave the numbers at zero, since
// they are never read.
struct SemVerCase {
    std::string_view text;
    bool valid;
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string_view pre_release = "";
    std::string_view build = "";
    // Names each case in test output by its text, printing (empty) for the blank string so that
    // case stays identifiable.
    friend std::ostream& operator<<(std::ostream& out, const SemVerCase& c) {
        return out << (c.text.empty() ? "(empty)" : c.text);
    }
};

class SemVerParse : public testing::TestWithParam<SemVerCase> {};

TEST(SemVerOrder, FollowsPrecedence) {
    // Each older than the next.
    const std::vector<std::string_view> ascending{"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                                  "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",
                                                  "1.0.1", "1.2.0", "1.10.0", "2.0.0"};
    // Each neighbouring pair is compared both ways, so a comparator that is not antisymmetric
    // fails. The list shows numeric identifiers comparing by value (beta.2 before beta.11, 1.2.0
    // before 1.10.0), a longer identifier list after its own prefix, and any pre-release before
    // its release.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        auto older = parse_semver(ascending[i]).value();
        auto newer = parse_semver(ascending[i + 1]).value();
        EXPECT_LT(compare_semver(older, newer), 0) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(compare_semver(newer, older), 0) << ascending[i + 1] << " > " << ascending[i];
    }
    // Build metadata after + takes no part in ordering, so these two compare equal.
    EXPECT_EQ(compare_semver(parse_semver("1.2.3+build.5").value(), parse_semver("1.2.3").value()), 0);
}

TEST_P(SemVerParse, AcceptsOnlySemanticVersions) {
    const auto& c = GetParam();
    auto version = parse_semver(c.text);
    ASSERT_EQ(version.has_value(), c.valid);
    if (!c.valid) {
        // The message quotes the input verbatim, even when it is empty or starts with a space.
        EXPECT_EQ(version.error(), "invalid semantic version \"" + std::string(c.text) + "\"");
        return;
    }
    EXPECT_EQ(version->major, c.major);
    EXPECT_EQ(version->minor, c.minor);
    EXPECT_EQ(version->patch, c.patch);
    EXPECT_EQ(version->pre_release, c.pre_release);
    EXPECT_EQ(version->build_metadata, c.build);
}

// Rejected texts cover two and four components, a leading zero, a leading space, an empty
// pre-release, an empty identifier between dots, a non-numeric component, empty text, and a major
// number beyond the std::uint64_t range.
INSTANTIATE_TEST_SUITE_P(Texts, SemVerParse,
                         testing::Values(SemVerCase{"1.1.13", true, 1, 1, 13},
                                         SemVerCase{"0.0.0", true, 0, 0, 0},
                                         SemVerCase{"2.10.3-beta.1+build.7", true, 2, 10, 3, "beta.1", "build.7"},
                                         SemVerCase{"1.0.0+exp-sha.5114f85", true, 1, 0, 0, "", "exp-sha.5114f85"},
                                         SemVerCase{"1.1", false}, SemVerCase{"1.1.13.4", false},
                                         SemVerCase{"01.1.1", false}, SemVerCase{" 1.1.13", false},
                                         SemVerCase{"1.1.13-", false}, SemVerCase{"1.1.13-a..b", false},
                                         SemVerCase{"1.x.3", false}, SemVerCase{"", false},
                                         SemVerCase{"99999999999999999999.0.0", false}));

TEST(ParseUrl, RejectsRelativeAndMalformedText) {
    EXPECT_FALSE(parse_url("../dist").has_value());
    EXPECT_FALSE(parse_url("http://[::1").has_value());
    auto url = parse_url("https://example.invalid/updates/latest.json");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->host, "example.invalid");
    EXPECT_FALSE(url->port.has_value());
}

}  // namespace
}  // namespace quarn::config
