#pragma once
// Message digests and message authentication codes, and Base64.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quarn::core {

// SHA-256 of the bytes: 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// SHA-256 of a file's contents, read in large blocks: 64 lower-case hexadecimal digits, or the
// system's text when the file cannot be read.
Result<std::string> sha256_file_hex(const std::filesystem::path& file);

// HMAC-SHA1 (RFC 2104) of the message under the key: 20 raw bytes.
std::string hmac_sha1(std::string_view key, std::string_view message);

// Base64 (RFC 4648: the standard alphabet, "=" padding, no line breaks).
std::string base64_encode(std::string_view bytes);
// The bytes of standard Base64 text (padding required); none when the text is not Base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace quarn::core
