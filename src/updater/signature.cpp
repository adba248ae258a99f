// minisign signatures checked with libsodium.

#include <sodium.h>

#include <vector>

#include <fmt/format.h>

#include "core/digest.h"
#include "updater/updater.h"

namespace quarn::updater {
namespace {

// Checks minisign signatures with libsodium. parse_public_key reduces the configured text to the
// key line and splits its decoded bytes into the "Ed" tag, an 8-byte key id and the 32-byte key.
// verify_signature splits the .minisig text into lines, decodes the signature line into algorithm,
// key id and 64-byte signature, and requires the ids to match. It then checks the package, and
// after that the global signature over the signature bytes and the trusted comment. Both functions
// call sodium_init first.
constexpr std::size_t kKeyIdBytes = 8;

Result<std::string> decode_base64(std::string_view text, std::string_view what) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    auto bytes = core::base64_decode(text);
    if (!bytes) return fail(fmt::format("the {} is not valid base64", what));
    return std::move(*bytes);
}

// Splits on LF and drops a CR before it; "a\nb\n" gives two lines, with no empty line after the
// final newline.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Bytes are printed last to first in upper-case hex, so the id bytes 01 02 read "0201".
std::string hex_id(std::string_view id) {
    std::string out;
    for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", static_cast<unsigned char>(*it));
    return out;
}

// Relies on the sizes checked by its callers here: 64 signature bytes and a 32-byte key.
bool ed25519_ok(std::string_view signature, std::string_view message, const PublicKey& key) {
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                       reinterpret_cast<const unsigned char*>(key.key.data())) == 0;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
    if (sodium_init() < 0) return fail("libsodium could not start");
    // When the text does not decode, or decodes to a single line, the text itself is taken as the
    // key line.
    std::string line(text);
    // The configured form is the whole key file in base64; its second line is the key.
    if (auto file = decode_base64(text, "public key"); file && file->find('\n') != std::string::npos) {
        auto lines = lines_of(*file);
        if (lines.size() < 2) return fail("the public key file has no key line");
        line = std::string(lines[1]);
    }
    auto blob = TRY(decode_base64(line, "public key"));
    // The blob must be 2 + 8 + 32 = 42 bytes, beginning with "Ed".
    if (blob.size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || !blob.starts_with("Ed"))
        return fail("the public key is not a minisign Ed25519 key");
    return PublicKey{blob.substr(2, kKeyIdBytes), blob.substr(2 + kKeyIdBytes)};
}

Result<void> verify_signature(const PublicKey& key, std::string_view signature_file, std::string_view message) {
    if (sodium_init() < 0) return fail("libsodium could not start");
    auto lines = lines_of(signature_file);
    constexpr std::string_view kTrusted = "trusted comment: ";
    // Needs at least four lines: untrusted comment, signature, trusted comment and global
    // signature; any further lines are ignored.
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
        return fail("the signature is not a minisign signature");
    auto blob = TRY(decode_base64(lines[1], "signature"));
    // The blob must be 2 + 8 + 64 = 74 bytes: algorithm tag, key id and signature.
    if (blob.size() != 2 + kKeyIdBytes + crypto_sign_BYTES) return fail("the signature is not a minisign signature");
    std::string_view algorithm = std::string_view(blob).substr(0, 2);
    std::string_view key_id = std::string_view(blob).substr(2, kKeyIdBytes);
    std::string_view signature = std::string_view(blob).substr(2 + kKeyIdBytes);
    if (key_id != key.key_id)
        return fail(fmt::format("the package was signed with another key ({}, expected {})", hex_id(key_id),
                                hex_id(key.key_id)));
    bool valid = false;
    if (algorithm == "Ed") {
        valid = ed25519_ok(signature, message, key);
    } else if (algorithm == "ED") {
        // "ED" signs the unkeyed BLAKE2b hash of the message at its 64-byte maximum length,
        // instead of the message itself.
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           nullptr, 0);
        valid = ed25519_ok(signature, std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), key);
    } else {
        return fail("the signature uses an unknown algorithm");
    }
    if (!valid) return fail("the package does not match its signature");
    auto global = TRY(decode_base64(lines[3], "global signature"));
    if (global.size() != crypto_sign_BYTES) return fail("the global signature is not valid");
    // The global signature covers the raw signature bytes followed by the trusted comment after
    // its prefix; it is checked only after the package check passes.
    std::string signed_comment = std::string(signature) + std::string(lines[2].substr(kTrusted.size()));
    if (!ed25519_ok(global, signed_comment, key)) return fail("the signature's trusted comment was altered");
    return {};
}

}  // namespace quarn::updater
