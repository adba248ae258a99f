/*
 * A fixture layered on StoreTest that puts the vault folder under the test root and takes the log
 * folder from the platform paths. It writes the vault's config.json under data_dir()/local-vault
 * as two-space JSON, and carries a FakeLiveSessions whose active flag tests set directly.
 */
#pragma once
// The store's per-test data folder, plus the vault configuration and live-session switches the
// storage tests turn.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "storage/storage.h"
#include "store/store_test_support.h"

namespace quarn::storage::testing {

using local_store::testing::entries_of;
using local_store::testing::read_bytes;
using local_store::testing::write_bytes;

class FakeLiveSessions final : public LiveSessions {
public:
    bool is_active() const override { return active; }
    bool active = false;
};

class StorageTest : public local_store::testing::StoreTest {
protected:
    fs::path vault_dir() const { return m_root / "vault"; }
    // app_log_dir() is dereferenced unchecked, so these tests need the paths object to supply a
    // log folder.
    fs::path log_dir() const { return *m_paths->app_log_dir(); }

    void write_vault_config(const nlohmann::json& config) {
        write_bytes(data_dir() / "local-vault" / "config.json", config.dump(2));
    }
    void enable_vault() { write_vault_config({{"enabled", true}, {"path", vault_dir().string()}}); }

    FakeLiveSessions m_live;
};

}  // namespace quarn::storage::testing
