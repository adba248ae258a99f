// Requests for the app's own scheme against a fixture table: key forming, fallbacks, content types.

#include <gtest/gtest.h>

#include <algorithm>

#include "config/embedded_assets.h"
#include "config/embedded_assets_test_support.h"

namespace quarn::config {
namespace {

using testing::brotli_compress;
using testing::bytes_of;
using testing::Bytes;
using testing::FixtureTable;

// The start page, which is the answer for every miss below; its content is compared byte for byte
// after decoding.
const std::string kStartPage = "<!DOCTYPE html>\n<html><body>start</body></html>\n";
// Built with an explicit length because the bytes contain NULs, which would end a string built
// from a plain C string.
const std::string kTrueTypeHeader("\x00\x01\x00\x00\x00\x10", 6);

class AssetRequests : public ::testing::Test {
protected:
    // Compresses every fixture once for the whole suite, since each brotli_compress call runs the
    // external tool. All AssetRequests tests share the resulting table.
    static void SetUpTestSuite() {
        std::vector<std::pair<std::string, Bytes>> stored;
        for (const auto& [path, content] : contents()) stored.emplace_back(path, brotli_compress(bytes_of(content)));
        auto damaged = brotli_compress(bytes_of("console.log('this stream is cut short');"));
        // Halving the compressed stream leaves a truncated entry whose lookups must fail.
        damaged.resize(damaged.size() / 2);
        stored.emplace_back("/damaged.js", damaged);
        // Created here and deleted in TearDownTestSuite; the descriptors handed out refer into
        // this table's storage.
        s_table = new FixtureTable(stored);
    }
    static void TearDownTestSuite() { delete s_table; }

    // The single source both for building the table and for checking what serve_asset returns.
    static std::vector<std::pair<std::string, std::string>> contents() {
        return {
            {"/index.html", kStartPage},
            {"/assets/index-AbCd12_-.js", "export const answer = 42;\n"},
            {"/assets/index-Zz99aaBB.css", "body { color: red; }\n"},
            {"/assets/inter-latin-0a1B2c3D.woff2", std::string("wOF2\x00\x01", 6)},
            {"/assets/KaTeX_Main-Regular-qwertyui.woff", std::string("wOFF\x00\x01", 6)},
            {"/assets/KaTeX_Main-Regular-asdfghjk.ttf", kTrueTypeHeader},
            {"/assistant/default.gif", "GIF89a\x01\x00\x01\x00"},
            {"/about.html", "<p>about</p>"},
            {"/docs/index.html", "docs page without a signature"},
            {"/data.bin", "plain bytes"},
            {"/a b/\xc3\xbc.txt", "u with umlaut"},
        };
    }

    // Linear search. Returns an empty string for a path not listed here, such as /damaged.js.
    static std::string content_of(const std::string& path) {
        for (const auto& [p, content] : contents())
            if (p == path) return content;
        return {};
    }

    AssetProvider provider() const { return AssetProvider(s_table->descriptor()); }

    static FixtureTable* s_table;
};
FixtureTable* AssetRequests::s_table = nullptr;

// Keys always get one leading slash. Backslashes become slashes, and runs of separators, including
// a trailing one, collapse, while . and .. stay as written: a//b/ gives /a/b, and the empty path
// gives /.
TEST(AssetKey, JoinsComponentsWithSlashes) {
    struct Case {
        std::string_view path;
        std::string_view key;
    };
    for (auto [path, key] : std::vector<Case>{{"index.html", "/index.html"},
                                              {"assets/x.js", "/assets/x.js"},
                                              {"assets\\x.js", "/assets/x.js"},
                                              {"\\assets\\\\x.js", "/assets/x.js"},
                                              {"a//b/", "/a/b"},
                                              {"./a/../b", "/./a/../b"},
                                              {"", "/"}})
        EXPECT_EQ(asset_key(path), key) << path;
}

TEST_F(AssetRequests, RequestsFindTheirEntries) {
    struct Case {
        std::string_view request;
        std::string_view key;
        std::string_view type;
    };
    // serve_asset drops scheme, host, query and fragment, decodes percent escapes, and folds
    // backslashes and doubled slashes. An empty path means /index.html. A miss also tries the key
    // with .html added or with /index.html added, so /about finds /about.html and /docs/ finds
    // /docs/index.html. Escapes that do not lead to an entry, such as %ff or a lone trailing %,
    // end at the start page like any other miss.
    const std::vector<Case> cases = {
        {"app://localhost/", "/index.html", "text/html"},
        {"app://localhost", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {"index.html?window=feedback", "/index.html", "text/html"},
        {"app://localhost/index.html?window=about#top", "/index.html", "text/html"},
        {"/index.html/", "/index.html", "text/html"},
        {"/assets/index-AbCd12_-.js", "/assets/index-AbCd12_-.js", "text/javascript"},
        {"/assets%2Findex-AbCd12_-.js", "/assets/index-AbCd12_-.js", "text/javascript"},
        {"\\assets\\index-AbCd12_-.js", "/assets/index-AbCd12_-.js", "text/javascript"},
        {"//assets//index-AbCd12_-.js", "/assets/index-AbCd12_-.js", "text/javascript"},
        {"/assets/index-Zz99aaBB.css", "/assets/index-Zz99aaBB.css", "text/css"},
        {"/assets/inter-latin-0a1B2c3D.woff2", "/assets/inter-latin-0a1B2c3D.woff2", "application/font-woff"},
        {"/assets/KaTeX_Main-Regular-qwertyui.woff", "/assets/KaTeX_Main-Regular-qwertyui.woff", "application/font-woff"},
        {"/assets/KaTeX_Main-Regular-asdfghjk.ttf", "/assets/KaTeX_Main-Regular-asdfghjk.ttf", "application/font-sfnt"},
        {"/assistant/default.gif", "/assistant/default.gif", "image/gif"},
        {"/about", "/about.html", "text/html"},
        {"/docs", "/docs/index.html", "text/html"},
        {"/docs/", "/docs/index.html", "text/html"},
        {"/data.bin", "/data.bin", "application/octet-stream"},
        {"/a%20b/%C3%BC.txt", "/a b/\xc3\xbc.txt", "text/plain"},
        // Misses fall back to the start page.
        {"/assets/missing.js", "/index.html", "text/html"},
        {"/%ff", "/index.html", "text/html"},
        {"/100%", "/index.html", "text/html"},
        // A damaged stream counts as absent.
        {"/damaged.js", "/index.html", "text/html"},
    };
    auto assets = provider();
    for (const auto& c : cases) {
        auto served = serve_asset(assets, c.request);
        // Every case resolves, if only to the start page, so a failure here prints serve_asset's
        // error.
        ASSERT_TRUE(served.has_value()) << c.request << ": " << served.error();
        EXPECT_EQ(served->key, c.key) << c.request;
        EXPECT_EQ(served->content_type, c.type) << c.request;
        // Compared with the plain content of the key actually served, so a fallback must deliver
        // the start page itself, not the missed entry.
        EXPECT_EQ(served->content, bytes_of(content_of(served->key))) << c.request;
    }
}

TEST_F(AssetRequests, LookUpComparesTheWholeKey) {
    auto assets = provider();
    // get matches exact keys only; all normalising belongs to serve_asset.
    EXPECT_EQ(assets.get("/index.html"), bytes_of(kStartPage));
    for (std::string_view key : {"index.html", "/index.htm", "/index.html/", "/INDEX.HTML", "/assets", ""})
        EXPECT_FALSE(assets.get(key).has_value()) << key;
}

TEST_F(AssetRequests, DamagedStreamAnswersNothing) {
    auto assets = provider();
    EXPECT_FALSE(assets.get("/damaged.js").has_value());
    // The damaged entry is still listed by enumerate(); only decoding it fails.
    auto stored = assets.enumerate();
    EXPECT_TRUE(std::ranges::any_of(stored, [](const StoredAsset& a) { return a.path == "/damaged.js"; }));
}

TEST(AssetProvider, StreamsThatAreNotWholeAnswerNothing) {
    // Each variant breaks a good stream in one way: a byte after its end, its last byte cut off,
    // no bytes at all, text that is not brotli, or one byte inverted midway.
    auto good = brotli_compress(bytes_of(std::string(10000, 'q')));
    auto trailing = good;
    trailing.push_back(0x00);
    auto flipped = good;
    flipped[flipped.size() / 2] ^= 0xff;
    FixtureTable table({{"/good", good}, {"/trailing", trailing}, {"/truncated", Bytes(good.begin(), good.end() - 1)},
                        {"/empty", {}}, {"/noise", bytes_of("not a brotli stream at all")}, {"/flipped", flipped}});
    AssetProvider assets(table.descriptor());
    // Only the intact stream decodes, and it yields the full 10000 bytes.
    EXPECT_EQ(assets.get("/good"), Bytes(10000, 'q'));
    for (std::string_view key : {"/trailing", "/truncated", "/empty", "/noise"})
        EXPECT_FALSE(assets.get(key).has_value()) << key;
    // A flipped byte may still decode; it must never crash or read past the stream.
    (void)assets.get("/flipped");
}

TEST(AssetProvider, MissesEverywhereFailWithThePath) {
    FixtureTable table({{"/other.js", brotli_compress(bytes_of("x"))}});
    AssetProvider assets(table.descriptor());
    // The error names the path with the scheme, the query and the leading slash removed.
    auto served = serve_asset(assets, "app://localhost/nothing/here?x=1");
    ASSERT_FALSE(served.has_value());
    EXPECT_EQ(served.error(), "asset not found: nothing/here");

    FixtureTable empty({});
    // In an empty table the start-page fallback misses too, so the error names index.html.
    auto none = serve_asset(AssetProvider(empty.descriptor()), "/");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "asset not found: index.html");
}

TEST(AssetProvider, HashesForAPageAddThePagesOwn) {
    const CspHash global[] = {{CspHashKind::script, "'sha256-global='"}};
    const CspHash own[] = {{CspHashKind::style, "'sha256-own='"}};
    FixtureTable table({{"/index.html", brotli_compress(bytes_of(kStartPage))}}, {{"/index.html", own}},
                       {global[0]});
    AssetProvider assets(table.descriptor());
    // Global hashes come first, then the page's own. A page with no entry of its own gets only the
    // global one.
    auto for_page = assets.csp_hashes("/index.html");
    ASSERT_EQ(for_page.size(), 2u);
    EXPECT_EQ(for_page[0].text, "'sha256-global='");
    EXPECT_EQ(for_page[1].text, "'sha256-own='");
    EXPECT_EQ(for_page[1].kind, CspHashKind::style);
    EXPECT_EQ(assets.csp_hashes("/other.html").size(), 1u);
}

TEST(AssetContentType, SignatureBeforeExtension) {
    struct Case {
        std::string_view key;
        std::string content;
        std::string_view type;
    };
    // A signature in the content wins over the extension: HTML is recognised after leading
    // whitespace and regardless of case, and <script counts only as a whole tag name, so <scripts>
    // falls back to .js. Without a signature the extension decides, case-insensitively as .MJS
    // shows. A dot in a folder name is not an extension, and unknown or missing extensions give
    // application/octet-stream.
    const std::vector<Case> cases = {
        {"/x.js", "  \n<!doctype HTML><p>", "text/html"},
        {"/x.js", "<script>", "text/html"},
        {"/x.js", "<scripts>", "text/javascript"},
        {"/x.html", "no signature", "text/html"},
        {"/x.MJS", "export {}", "text/javascript"},
        {"/x.css", "a{}", "text/css"},
        {"/x.json", "{}", "application/json"},
        {"/x.svg", "<svg/>", "image/svg+xml"},
        {"/x.png", "\x89PNG\r\n\x1a\n....", "image/png"},
        {"/x", "GIF87a", "image/gif"},
        {"/x.ttf", "OTTO....", "application/font-sfnt"},
        {"/folder.d/file", "data", "application/octet-stream"},
        {"/x.unknown", "", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(asset_content_type(c.key, bytes_of(c.content)), c.type) << c.key;
}

}  // namespace
}  // namespace quarn::config
