#pragma once
// A data folder per test with a vault folder beside it, and readers of note files and entries.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "storage/storage_test_support.h"
#include "store/store.h"
#include "vault/vault.h"

namespace quarn::vault::testing {

using local_store::testing::entries_of;
using local_store::testing::read_bytes;
using local_store::testing::write_bytes;

class VaultTest : public storage::testing::StorageTest {
protected:
    fs::path fallback_root() const { return data_dir() / "vault"; }
    std::vector<Json> entries(std::string_view collection) const {
        auto records = local_store::read_records(index_of(collection));
        EXPECT_TRUE(records) << records.error();
        return records ? *records : std::vector<Json>{};
    }
    Json entry(std::string_view collection, std::string_view id) const {
        for (const Json& record : entries(collection))
            if (record.value("id", "") == id) return record;
        return nullptr;
    }
};

}  // namespace quarn::vault::testing
