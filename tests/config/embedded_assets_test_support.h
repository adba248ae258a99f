#pragma once
// Fixture tables for the embedded front end, with streams made by the `brotli` command so that our
// decoder is checked against the reference tool.

#include <gtest/gtest.h>

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/embedded_assets.h"
#include "config/embedded_assets_hash.h"
#include "support/temp_dir.h"

namespace quarn::config::testing {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return bytes_of(content.str());
}

inline void write_file(const fs::path& file, const Bytes& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

using quarn::testing::TempDir;

// Runs a tool under `timeout` so a hung child cannot stall the suite; its exit code, -1 when it
// could not start.
inline int run_tool(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"timeout", "60"});
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "timeout", nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Runs `brotli <options> -o out in` over content in a scratch folder; none when it fails.
inline std::optional<Bytes> run_brotli(const std::vector<std::string>& options, const Bytes& content) {
    TempDir scratch;
    fs::path in = scratch.path() / "in", out = scratch.path() / "out";
    write_file(in, content);
    std::vector<std::string> argv = {"brotli"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-f", "-o", out.string(), in.string()});
    if (run_tool(argv) != 0) return std::nullopt;
    return read_file(out);
}

inline Bytes brotli_compress(const Bytes& content) { return run_brotli({"-q", "11", "-w", "22"}, content).value(); }
inline std::optional<Bytes> brotli_decompress(const Bytes& stored) { return run_brotli({"-d"}, stored); }

// A table laid out as the build lays it out: streams end to end in one blob, entries in slot order.
class FixtureTable {
public:
    FixtureTable(const std::vector<std::pair<std::string, Bytes>>& stored, std::vector<PageHashes> pages = {},
                 std::vector<CspHash> global = {})
        : m_global(std::move(global)), m_pages(std::move(pages)) {
        std::vector<std::string> keys;
        for (const auto& [path, bytes] : stored) keys.push_back(path);
        auto hash = build_perfect_hash(keys).value();
        m_hash_key = hash.hash_key;
        m_displacements = hash.displacements;
        for (std::size_t key : hash.slot_keys) {
            const auto& [path, bytes] = stored[key];
            m_paths.push_back(path);
            m_entries.push_back({m_paths.back(), m_blob.size(), bytes.size()});
            m_blob.insert(m_blob.end(), bytes.begin(), bytes.end());
        }
    }

    EmbeddedAssets descriptor() const {
        return {.hash_key = m_hash_key,
                .displacements = m_displacements,
                .entries = m_entries,
                .blob = m_blob.data(),
                .global_hashes = m_global,
                .page_hashes = m_pages};
    }

private:
    std::uint64_t m_hash_key = 0;
    std::vector<AssetDisplacement> m_displacements;
    std::deque<std::string> m_paths;  // stable storage for the entries' views
    std::vector<EmbeddedAsset> m_entries;
    Bytes m_blob;
    std::vector<CspHash> m_global;
    std::vector<PageHashes> m_pages;
};

}  // namespace quarn::config::testing
