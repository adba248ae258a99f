/*
 * Checks UTF-8 by walking the text one well-formed sequence at a time. The lead byte fixes the
 * sequence's length and the allowed range of its second byte, and later bytes need only be
 * continuation bytes. The walk stops at the first offset where no sequence starts.
 */
#include "store/utf8.h"

namespace quarn::local_store {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed sequence starting at text[at], or 0 (Unicode table 3-7).
std::size_t sequence_length(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char second_min = 0x80, second_max = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) second_min = 0xA0;  // overlong
        if (lead == 0xED) second_max = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) second_min = 0x90;  // overlong
        if (lead == 0xF4) second_max = 0x8F;  // above U+10FFFF
    } else {
        // Continuation bytes 80 to BF, the overlong leads C0 and C1, and bytes F5 to FF never
        // start a sequence.
        return 0;
    }
    // A sequence cut short by the end of the text is ill-formed, and this check keeps byte() from
    // reading past the text.
    if (text.size() - at < length) return 0;
    // Example: E0 80 80 fails here, because after E0 the second byte must be at least A0.
    if (byte(1) < second_min || byte(1) > second_max) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (!is_continuation(byte(i))) return 0;
    return length;
}

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t length = sequence_length(text, at);
        // The offset given is the lead byte's, even when a later byte of the sequence is the bad
        // one.
        if (length == 0) return at;
        at += length;
    }
    return std::nullopt;
}

}  // namespace quarn::local_store
