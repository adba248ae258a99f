#pragma once
// The updater: finds a newer version at the update endpoint, downloads its package, verifies the
// package's minisign signature and replaces the running executable with it. Serves the window
// host's updater plug-in commands (check, download, install, download_and_install).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "net/http_client.h"

namespace quarn::shell {
class Registry;
}

namespace quarn::updater {

struct Settings {
    std::string endpoint;         // https only
    std::string pubkey;           // base64 of the minisign public key file
    std::string current_version;  // semver
    std::filesystem::path executable;  // what an install replaces
    std::string target = "linux-x86_64";
    std::uint64_t max_package_bytes = 512ull << 20;
    net::HttpClientOptions client;
};

// The build's: the configured endpoint and key, this version, the running program.
Settings built_in_settings();

// A minisign public key: its id and its Ed25519 key.
struct PublicKey {
    std::string key_id;  // 8 bytes
    std::string key;     // 32 bytes
};
// From the base64 of the key file (as configured) or the key line alone.
Result<PublicKey> parse_public_key(std::string_view text);
// Checks `message` against the text of a .minisig file: the key id, the signature ("Ed" over the
// message or "ED" over its BLAKE2b-512) and the global signature over the trusted comment.
Result<void> verify_signature(const PublicKey& key, std::string_view signature_file, std::string_view message);

// The program file that this process was started from, even after it was replaced on disk.
Result<std::filesystem::path> running_program_path();
// Replaces `executable` with `package` atomically (a sibling, synced, renamed over it).
Result<void> install_package(const std::filesystem::path& executable, std::string_view package);

void register_commands_with(shell::Registry& registry, Settings settings);
void register_commands(shell::Registry& registry);

}  // namespace quarn::updater
