/*
 * Checks the digest and encoding helpers against fixed outputs. A file's SHA-256 hex must match
 * that of its bytes, and HMAC-SHA1 and Base64 must match published test vectors. Failures come
 * back as error strings in a result type.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/digest.h"

namespace quarn::core {
namespace {

// Renders each byte as two lowercase hex digits, high nibble first, so raw HMAC output can be
// compared with hex vectors. For example, byte 0xb6 gives "b6".
std::string hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text.push_back(kHex[b >> 4]);
        text.push_back(kHex[b & 0x0F]);
    }
    return text;
}

TEST(Digest, FileDigestEqualsTheDigestOfItsBytes) {
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "quarn-digest-test.bin";
    // 3 MiB of 'q' with a single 'x' at offset 12345, so a digest that skipped or reordered any
    // part of the file would differ.
    std::string bytes(3 << 20, 'q');
    bytes[12345] = 'x';
    std::ofstream(file, std::ios::binary) << bytes;
    EXPECT_EQ(sha256_file_hex(file).value(), sha256_hex(bytes));
    // Truncating to zero bytes checks an empty file against a fixed expected digest.
    std::ofstream(file, std::ios::binary | std::ios::trunc).close();
    EXPECT_EQ(sha256_file_hex(file).value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    std::filesystem::remove(file);
    // Once the file is gone the error is the system message followed by the OS error number.
    EXPECT_EQ(sha256_file_hex(file).error(), "No such file or directory (os error 2)");
}

TEST(Digest, HmacSha1MatchesTheReferenceVectors) {
    // RFC 2202, test cases 1, 2 and 6 (a key longer than the block is hashed first).
    EXPECT_EQ(hex(hmac_sha1(std::string(20, '\x0b'), "Hi There")), "b617318655057264e28bc0b6fb378c8ef146be00");
    EXPECT_EQ(hex(hmac_sha1("Jefe", "what do ya want for nothing?")), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    EXPECT_EQ(hex(hmac_sha1(std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
              "aa4ae5e15272d00e95705637ce8a3b55ed402112");
    // An empty key and empty message still yield a full 20-byte result.
    EXPECT_EQ(hmac_sha1("", "").size(), 20u);
}

TEST(Digest, Base64MatchesTheReferenceVectors) {
    // RFC 4648, section 10.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [bytes, encoded] : cases) {
        EXPECT_EQ(base64_encode(bytes), encoded) << bytes;
        EXPECT_EQ(base64_decode(encoded), bytes) << encoded;
    }
    EXPECT_EQ(base64_encode("\xfb\xff\xfe"), "+//+");
    EXPECT_EQ(base64_decode("+//+"), "\xfb\xff\xfe");
    // Each must be refused: a wrong length, missing, excess, misplaced or leading padding, a
    // newline, or a character outside the standard alphabet.
    for (std::string_view bad : {"Zg=", "Zg", "Z===", "Zm9v\n", "Zm=v", "Zm9-", "=Zm9"})
        EXPECT_FALSE(base64_decode(bad)) << bad;
    // 3000 bytes make 1000 groups of 4 characters, so any inserted character would push the size
    // past 4000.
    EXPECT_EQ(base64_encode(std::string(3000, '\0')).size(), 4000u) << "no line breaks";
}

}  // namespace
}  // namespace quarn::core
