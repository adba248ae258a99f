/*
 * Hashing and encoding helpers over OpenSSL: SHA-256 of a byte string or of a file read in 1 MiB
 * pieces, both returned as lowercase hex, a raw HMAC-SHA1, and Base64 through the EVP block
 * functions. Failures to allocate OpenSSL state are raised as std::bad_alloc, while failures to
 * open or read a file come back as Result errors carrying the OS error text.
 */
#include "core/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fcntl.h>
#include <cerrno>
#include <unistd.h>

#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "core/fd.h"

namespace quarn::core {

namespace {

std::string hex_of(const unsigned char* digest, unsigned int length) {
    std::string hex;
    hex.reserve(length * 2);
    // Two lowercase hex digits per byte, so SHA-256's 32 bytes give 64 characters.
    for (unsigned int i = 0; i < length; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
    return hex;
}

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A one-shot SHA-256 over memory only fails when the library cannot allocate its context.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    return hex_of(digest, length);
}

Result<std::string> sha256_file_hex(const std::filesystem::path& file) {
    // O_CLOEXEC keeps the descriptor out of child processes; UniqueFd closes it on every return.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(last_os_error_text());
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    std::vector<char> buffer(1 << 20);
    while (true) {
        ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0) {
            // A read interrupted by a signal is retried rather than failing the hash.
            if (errno == EINTR) continue;
            return fail(last_os_error_text());
        }
        if (got == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return hex_of(digest, length);
}

std::string hmac_sha1(std::string_view key, std::string_view message) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Like the digest above, a one-shot MAC over memory only fails for want of memory.
    if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
              message.size(), mac, &length))
        throw std::bad_alloc();
    // The raw MAC bytes, 20 for SHA-1, not hex.
    return std::string(reinterpret_cast<const char*>(mac), length);
}

std::string base64_encode(std::string_view bytes) {
    // Four characters per three bytes rounded up, plus one for the NUL EVP_EncodeBlock writes: 5
    // bytes give 8 characters and 9 bytes of room, and the resize drops the NUL.
    std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    encoded.resize(static_cast<std::size_t>(written));
    return encoded;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Only padded Base64 is accepted, so every input is a whole number of 4-character groups.
    if (text.size() % 4 != 0) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool symbol = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        // '=' may stand only in the last two places, and in the second-to-last only when the last
        // is '=' too: "ab==" passes and "ab=c" fails.
        bool padding = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text.back() == '=');
        if (!symbol && !padding) return std::nullopt;
    }
    // Three bytes per four characters is the most the block can yield.
    std::string decoded(3 * (text.size() / 4), '\0');
    const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (written < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t length = static_cast<std::size_t>(written);
    // Example: "QQ==" decodes to 3 bytes, trimmed here to the 1 real byte.
    if (text.ends_with("==")) length -= 2;
    else if (text.ends_with('=')) length -= 1;
    decoded.resize(length);
    return decoded;
}

}  // namespace quarn::core
