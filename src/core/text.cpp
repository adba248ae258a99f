/*
 * UTF-8 helpers: validating and decoding code points, replacing ill-formed bytes, trimming Unicode
 * white space, cutting text at code-point boundaries, and percent encoding and decoding.
 * code_point_at is the one decoder. first_invalid_utf8, the trimming functions and to_utf8_lossy
 * walk the text with it, and ill_formed_length reuses first_invalid_utf8 to decide how many bytes
 * one replacement stands for. The prefix, tail and suffix cuts look only at continuation-byte bits
 * and validate nothing.
 */
#include "core/text.h"

#include <algorithm>

namespace quarn::core {
namespace {

// Written once for each ill-formed sequence by to_utf8_lossy.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::size_t sequence_length_for_lead(unsigned char lead) {
    // Continuation bytes, C0, C1 and F5 to FF count as one-byte sequences here.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

// How many bytes of the ill-formed sequence at the start of text one replacement stands for: the
// lead and every following byte that could still continue it (checked by completing the prefix
// with plain continuation bytes, which every later position accepts).
std::size_t ill_formed_length(std::string_view text) {
    const std::size_t full = sequence_length_for_lead(static_cast<unsigned char>(text[0]));
    std::size_t length = 1;
    while (length < full && length < text.size()) {
        // For E2 82 41: E2 82 completed with 80 is valid, so length becomes 2; E2 82 41 is not, so
        // the loop stops and one replacement covers two bytes. For E0 80, the 80 is below E0's
        // second-byte minimum, so each byte gets its own replacement.
        std::string candidate(text.substr(0, length + 1));
        candidate.append(full - length - 1, '\x80');
        if (first_invalid_utf8(candidate)) break;
        ++length;
    }
    return length;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// These are the code points Unicode gives the White_Space property; the default branch covers
// U+2000 to U+200A.
bool is_unicode_whitespace(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Unicode table 3-7: the lead byte fixes the length and the range of the second byte.
CodePoint code_point_at(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1};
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
        return {};
    }
    // at must be inside text. A sequence cut short by the end of the text is ill-formed and gets
    // length 0.
    if (text.size() - at < length) return {};
    if (byte(1) < second_min || byte(1) > second_max) return {};
    // The mask keeps the lead's payload bits, 0x1F for two bytes: C3 A9 gives 0x03 << 6 | 0x29 =
    // 0xE9.
    char32_t value = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return {};
        value = value << 6 | (byte(i) & 0x3F);
    }
    return {value, length};
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length = code_point_at(text, at).length;
        // Returns the offset of the first byte of the ill-formed sequence; empty or fully valid
        // text gives nullopt.
        if (length == 0) return at;
        at += length;
    }
    return std::nullopt;
}

bool is_blank_text(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        CodePoint point = code_point_at(text, at);
        // Empty text counts as blank, and any ill-formed byte makes the text not blank.
        if (point.length == 0 || !is_white_space(point.value)) return false;
        at += point.length;
    }
    return true;
}

std::string_view trim_white_space_end(std::string_view text) {
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        const CodePoint point = code_point_at(text, at);
        // An ill-formed byte is stepped over singly and counts as non-white, so it is kept: "a\xFF
        // " trims to "a\xFF".
        const std::size_t length = point.length == 0 ? 1 : point.length;
        if (point.length == 0 || !is_white_space(point.value)) end = at + length;
        at += length;
    }
    return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
    text = trim_white_space_end(text);
    std::size_t first = 0;
    while (first < text.size()) {
        const CodePoint point = code_point_at(text, first);
        if (point.length == 0 || !is_white_space(point.value)) break;
        first += point.length;
    }
    return text.substr(first);
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    // An empty pattern is found again at start without moving forward, so the loop would never
    // end.
    if (from.empty()) return std::string(text);
    std::string out;
    std::size_t start = 0;
    for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
        out.append(text, start, at - start).append(to);
        start = at + from.size();
    }
    out.append(text, start);
    return out;
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        auto bad = first_invalid_utf8(bytes);
        if (!bad) {
            text.append(bytes);
            break;
        }
        text.append(bytes.substr(0, *bad));
        text.append(kReplacement);
        // Skips the valid prefix and the bytes the replacement stands for, then searches again
        // from there.
        bytes.remove_prefix(*bad + ill_formed_length(bytes.substr(*bad)));
    }
    return text;
}

std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' without two hex digits after it is copied as it is: "a%2Fb" gives "a/b", "%G1"
        // stays "%G1". Decoded bytes are not checked as UTF-8.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    return bytes;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) {
        // Counts code points by stepping over continuation bytes: "héllo" with count 2 gives "hé".
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return text.substr(0, at);
}

std::string_view utf8_tail(std::string_view text, std::size_t take) {
    // Takes the last `take` bytes and then moves forward past continuation bytes, so a sequence is
    // never split and the result can be shorter than take.
    std::size_t start = text.size() - std::min(take, text.size());
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    return text.substr(start);
}

std::string_view utf8_suffix(std::string_view text, std::size_t count) {
    std::size_t start = text.size();
    for (std::size_t taken = 0; taken < count && start > 0; ++taken) {
        --start;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    }
    return text.substr(start);
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Only these unreserved bytes stay; a space becomes "%20".
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                                byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (unreserved) {
            encoded.push_back(c);
        } else {
            encoded.push_back('%');
            encoded.push_back(kHex[byte >> 4]);
            encoded.push_back(kHex[byte & 0x0F]);
        }
    }
    return encoded;
}

std::string percent_encode_segment(std::string_view segment) {
    constexpr std::string_view kEncoded = " \"#%/<>?\\`{}";
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    for (unsigned char c : segment) {
        // Controls, DEL, bytes from 0x80 up and the listed characters are encoded; the other
        // characters, such as '&' and '=', stay as they are.
        if (c <= 0x1F || c >= 0x7F || kEncoded.find(static_cast<char>(c)) != std::string_view::npos) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace quarn::core
