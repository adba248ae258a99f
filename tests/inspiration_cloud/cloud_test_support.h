/*
 * Base fixture for the cloud tests: it registers the cloud commands alongside the inspiration ones
 * and adds paths for the cloud folder, for an account folder named by the SHA-256 hex of its user
 * id, and a reader that yields JSON null for an absent file.
 */
#pragma once
// The inspiration commands with the cloud's on a headless application with a fresh data folder.

#include "core/digest.h"
#include "inspiration/inspiration_test_support.h"
#include "inspiration_cloud/cloud.h"

namespace quarn::inspiration_cloud {
void register_commands(shell::Registry& registry);
}

namespace quarn::inspiration_cloud::testing {

using inspiration::testing::json;
using inspiration::testing::read_bytes;
using inspiration::testing::write_bytes;
namespace fs = std::filesystem;

class CloudTest : public inspiration::testing::InspirationTest {
protected:
    CloudTest() { register_commands(*registry); }

    const platform::Paths& paths() const { return application().app.paths(); }
    fs::path cloud() const { return data() / "inspiration-cloud"; }
    fs::path account(std::string_view user) const { return cloud() / "accounts" / core::sha256_hex(user); }
    // Absent files read as null, but a present file that is not valid JSON makes json::parse
    // throw.
    json file(const fs::path& path) const { return fs::exists(path) ? json::parse(read_bytes(path)) : json(); }
};

}  // namespace quarn::inspiration_cloud::testing
