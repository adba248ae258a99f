// The table built with the program, checked against the front-end folder it was built from and the
// reference tools; the perfect hash; the default icon.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <ranges>

#include "config/embedded_assets.h"
#include "config/embedded_assets_hash.h"
#include "config/embedded_assets_test_support.h"

namespace quarn::config {
namespace {

using testing::brotli_decompress;
using testing::Bytes;
using testing::read_file;
using testing::run_tool;
using testing::TempDir;

namespace fs = std::filesystem;

// Uses the built front end when it exists, otherwise the placeholder folder. The tests below
// expect the embedded table to match whichever folder is chosen.
fs::path built_front_end() {
    fs::path dist = fs::path(QUARN_SOURCE_DIR) / "frontend" / "dist";
    return fs::exists(dist) ? dist : fs::path(QUARN_SOURCE_DIR) / "frontend" / "placeholder";
}

// Maps each regular file to its table key, a slash plus the path relative to the root with forward
// slashes, so assets/x.js becomes /assets/x.js.
std::map<std::string, fs::path> front_end_files() {
    std::map<std::string, fs::path> files;
    fs::path root = built_front_end();
    for (const auto& item : fs::recursive_directory_iterator(root))
        if (item.is_regular_file()) files["/" + fs::relative(item.path(), root).generic_string()] = item.path();
    return files;
}

// "'sha256-<base64>'" of a file, by the openssl command.
std::string openssl_script_hash(const fs::path& file) {
    TempDir scratch;
    fs::path digest = scratch.path() / "digest", encoded = scratch.path() / "encoded";
    EXPECT_EQ(run_tool({"openssl", "dgst", "-sha256", "-binary", "-out", digest.string(), file.string()}), 0);
    EXPECT_EQ(run_tool({"openssl", "base64", "-A", "-in", digest.string(), "-out", encoded.string()}), 0);
    auto text = read_file(encoded);
    return "'sha256-" + std::string(text.begin(), text.end()) + "'";
}

TEST(EmbeddedTable, HoldsEveryFileOfTheFrontEnd) {
    AssetProvider assets(embedded_assets());
    auto files = front_end_files();
    auto stored = assets.enumerate();
    // Equal counts, plus every stored path being a front-end file, tie the table to the folder's
    // contents.
    ASSERT_EQ(stored.size(), files.size());
    for (const auto& entry : stored) {
        SCOPED_TRACE(std::string(entry.path));
        ASSERT_TRUE(files.contains(std::string(entry.path)));
        Bytes original = read_file(files[std::string(entry.path)]);
        EXPECT_EQ(assets.get(entry.path), original);
        // The reference decoder reads the stored stream the same way.
        Bytes stream(entry.stored.begin(), entry.stored.end());
        // brotli_decompress returns none if the tool fails, and none compares unequal to the
        // file's bytes.
        EXPECT_EQ(brotli_decompress(stream), original);
        // Window bits 22 are written as the four low bits 1011.
        ASSERT_FALSE(stream.empty());
        EXPECT_EQ(stream[0] & 0x0f, 0x0b);
    }
    ASSERT_TRUE(assets.get("/index.html").has_value());
    // Lookup needs the leading slash that front_end_files also adds.
    EXPECT_FALSE(assets.get("index.html").has_value());
}

TEST(EmbeddedTable, OneHashPerScriptInPathOrder) {
    AssetProvider assets(embedded_assets());
    std::vector<std::pair<std::string, fs::path>> scripts;
    for (const auto& [path, file] : front_end_files())
        if (file.extension() == ".js") scripts.emplace_back(path, file);
    // Script paths sorted case-insensitively give the order in which the start page's hashes are
    // expected.
    std::ranges::sort(scripts, [](const auto& a, const auto& b) {
        auto lower = [](std::string text) {
            std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
            return text;
        };
        return lower(a.first) < lower(b.first);
    });
    auto hashes = assets.csp_hashes("/index.html");
    // The start page carries exactly one hash per .js file and nothing else. The scripts list must
    // not be empty, or the loop would prove nothing.
    ASSERT_EQ(hashes.size(), scripts.size());
    ASSERT_FALSE(scripts.empty());
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        EXPECT_EQ(hashes[i].kind, CspHashKind::script);
        // The text is 53 characters: the opening quote and sha256- make 8, the base64 of a 32-byte
        // digest makes 44, and the closing quote makes 1.
        EXPECT_EQ(hashes[i].text.size(), 53u);
        EXPECT_EQ(hashes[i].text, openssl_script_hash(scripts[i].second)) << scripts[i].first;
    }
}

TEST(EmbeddedTable, ServesTheStartPageForTheBareOrigin) {
    AssetProvider assets(embedded_assets());
    auto served = serve_asset(assets, "app://localhost/");
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, "/index.html");
    EXPECT_EQ(served->content_type, "text/html");
}

TEST(PerfectHash, EveryKeyHasItsOwnSlot) {
    // A fixed seed keeps the random keys, and so any failure, repeatable.
    std::mt19937 random(7);
    // The sizes include a single key, and five and six keys, which just fill one group and just
    // pass it.
    for (std::size_t count : {1u, 2u, 5u, 6u, 100u, 571u}) {
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < count; ++i)
            keys.push_back("/assets/file-" + std::to_string(random()) + "-" + std::to_string(i) + ".js");
        auto hash = build_perfect_hash(keys);
        ASSERT_TRUE(hash.has_value()) << count;
        // One displacement per group of up to five keys, rounded up: 6 keys give 2, and 571 give
        // 115.
        EXPECT_EQ(hash->displacements.size(), (count + 4) / 5);
        // Sorting a copy of slot_keys and finding no equal neighbours shows that no key index
        // fills two slots.
        std::vector<std::size_t> seen(hash->slot_keys);
        std::ranges::sort(seen);
        EXPECT_TRUE(std::ranges::adjacent_find(seen) == seen.end());
        // Hashing each slot's key with the built key and displacements must land back on that
        // slot.
        for (std::size_t slot = 0; slot < count; ++slot)
            EXPECT_EQ(perfect_hash_slot(keys[hash->slot_keys[slot]], hash->hash_key, hash->displacements, count), slot);
    }
}

TEST(DefaultIcon, DarkRoundedSquareWithTransparentCorners) {
    auto icon = default_window_icon();
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 32 by 32 pixels at four bytes each: red, green, blue and alpha.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // Byte offset of pixel (x, y) in row-major order: (8, 15) starts at (15*32+8)*4 = 1952.
    auto pixel = [&](int x, int y) { return icon.rgba.subspan(static_cast<std::size_t>((y * 32 + x) * 4), 4); };
    for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(pixel(x, y)[3], 0) << x << "," << y;
    // Edge middles are opaque and dark; the ring of the letter is light.
    auto edge = pixel(16, 0);
    EXPECT_EQ(edge[3], 255);
    // A channel sum below 3 * 64 means the average channel is under 64.
    EXPECT_LT(edge[0] + edge[1] + edge[2], 3 * 64);
    auto ring = pixel(8, 15);
    EXPECT_EQ(ring[3], 255);
    EXPECT_GT(ring[0] + ring[1] + ring[2], 3 * 192);
    // Rounded edges blend: some pixels are neither clear nor opaque.
    EXPECT_TRUE(std::ranges::any_of(std::views::iota(0, 1024), [&](int i) {
        auto alpha = icon.rgba[static_cast<std::size_t>(i * 4 + 3)];
        return alpha > 0 && alpha < 255;
    }));
}

}  // namespace
}  // namespace quarn::config
