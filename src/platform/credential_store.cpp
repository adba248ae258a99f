/*
 * Checks the platform limits before any backend call, then forwards to the backend's read, write
 * or remove. The account is limited in UTF-8 bytes and the value in UTF-16 bytes; input over
 * either limit fails with a text naming the attribute and the limit, and the backend is not
 * called.
 */
#include <fmt/format.h>

#include "platform/credential_store.h"

namespace quarn::platform {
namespace {

std::string limit_text(std::string_view attribute, std::size_t limit) {
    return fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit);
}

// Code units the text takes as UTF-16: one per sequence, two for those beyond the basic plane.
std::size_t utf16_units(std::string_view utf8) {
    std::size_t units = 0;
    for (char c : utf8) {
        auto byte = static_cast<unsigned char>(c);
        // A byte that is not a continuation byte (10xxxxxx) starts a sequence, and a lead byte of
        // 0xF0 or more starts a four-byte one, which takes a surrogate pair: "é𝄞" counts 1 + 2 = 3
        // units.
        if ((byte & 0xC0) != 0x80) ++units;
        if (byte >= 0xF0) ++units;
    }
    return units;
}

Result<std::string> checked_account(std::string_view account) {
    if (account.size() > kMaxCredentialAccountBytes) return fail(limit_text("user", kMaxCredentialAccountBytes));
    return std::string(account);
}

}  // namespace

Result<std::optional<std::string>> CredentialStore::get_password(std::string_view account) {
    return read_entry(TRY(checked_account(account)));
}

Result<void> CredentialStore::set_password(std::string_view account, std::string_view value) {
    std::string checked = TRY(checked_account(account));
    // Each unit is two bytes, so at most 1280 units pass.
    if (utf16_units(value) * 2 > kMaxCredentialValueUtf16Bytes)
        return fail(limit_text("password encoded as UTF-16", kMaxCredentialValueUtf16Bytes));
    return write_entry(checked, value);
}

Result<void> CredentialStore::delete_password(std::string_view account) {
    return remove_entry(TRY(checked_account(account)));
}

}  // namespace quarn::platform
