/*
 * Gives each store test its own temporary data folder, made with mkdtemp before the test and
 * removed with everything in it afterwards. It also supplies helpers that read, write and list
 * files byte for byte. Tests derive from StoreTest and reach the store's folders through paths,
 * data_dir and index_of, all built from fixed paths rooted at that folder.
 */
#pragma once
// A fresh data folder per test and small file helpers shared by the store tests.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "store/store.h"

namespace quarn::local_store::testing {

// Binary mode keeps newline translation from altering the bytes; a file that cannot be opened
// yields an empty string.
inline std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline void write_bytes(const fs::path& file, std::string_view bytes) {
    // Parent folders are created first and the file is truncated, so afterwards it holds exactly
    // bytes.
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Names of the entries directly inside folder, sorted.
inline std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order, so sorting makes comparisons stable.
    std::ranges::sort(names);
    return names;
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quarn-store-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, so pattern ends up naming the created folder.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        m_paths = platform::make_fixed_paths(m_root);
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload keeps cleanup from throwing if removal fails.
        fs::remove_all(m_root, ignored);
    }

    const platform::Paths& paths() const { return *m_paths; }
    fs::path data_dir() const { return *m_paths->app_data_dir(); }
    fs::path index_of(std::string_view collection) const { return data_dir() / collection / "index.json"; }

    fs::path m_root;
    std::unique_ptr<platform::Paths> m_paths;
};

}  // namespace quarn::local_store::testing
