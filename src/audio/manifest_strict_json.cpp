/*
 * Reads JSON byte by byte under strict rules, producing error messages shaped like those of the
 * other readers, each placed at a line and column. Typed reads (unsigned with a maximum, bool,
 * string, unit and null) consume one value at the current index. Numbers pass through
 * parse_integer into unsigned, signed or float form, and strings pass through parse_str with
 * escape and surrogate handling. SeqAccess and MemberAccess walk arrays and objects on the same
 * Reader, and skip_value passes over unknown members. Nesting is capped at 128 levels, counted
 * across enter and skip_value's own bracket stack.
 */
#include "audio/manifest_strict_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/result.h"

namespace quarn::audio::strict_json {
namespace {

constexpr int kMaxDepth = 128;

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The next multiply-add would pass max.
template <typename T>
bool overflows(T value, T digit, T max) {
    // True when value * 10 + digit would exceed max. For UINT64_MAX, max / 10 is
    // 1844674407370955161 and max % 10 is 5, so that value still accepts digit 5 but overflows on
    // 6.
    return value >= max / 10 && (value > max / 10 || digit > max % 10);
}

const std::array<double, 309>& powers_of_ten() {
    // Built once on first use; strtod makes each 10^i from 0 to 308 the correctly rounded double,
    // 1e308 being the largest finite power.
    static const std::array<double, 309> table = [] {
        std::array<double, 309> powers{};
        for (int i = 0; i < 309; ++i) powers[i] = std::strtod(fmt::format("1e{}", i).c_str(), nullptr);
        return powers;
    }();
    return table;
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Non-hex bytes give -1; decode_hex_escape masks this value and reports the escape afterwards.
    return -1;
}

// Encodes a code point as one to four UTF-8 bytes, so 0xE9 becomes 0xC3 0xA9. Callers pass at most
// 0x10FFFF, the largest value a surrogate pair yields.
void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Shortest round-trip digits, plain up to 16 integer digits and down to 1e-5, else "1.5e20":
// how the other readers print a float they refuse.
std::string float_text(double value) {
    // Zero is handled apart so its sign survives: -0.0 prints as "-0.0".
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    std::array<char, 64> buffer{};
    // Scientific form without a precision gives the shortest digits that read back to the same
    // double, such as "1.5e+20".
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    std::string sign;
    if (text.front() == '-') {
        sign = "-";
        text.remove_prefix(1);
    }
    const std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e))
        if (c != '.') digits += c;
    int exponent = 0;
    std::string_view exp_text = text.substr(e + 1);
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    const int length = static_cast<int>(digits.size());
    // k is the power of the last digit and kk the number of digits before the decimal point. For
    // 12.5 the text is "1.25e+01": digits "125", exponent 1, k = -1, kk = 2, giving "12.5".
    const int k = exponent - (length - 1);  // value = digits * 10^k
    const int kk = length + k;
    // Whole numbers: 123.0 gives digits "123", k = 0 and kk = 3, printed as "123.0".
    if (k >= 0 && kk <= 16) return sign + digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
    if (kk > 0 && kk <= 16) return sign + digits.substr(0, kk) + "." + digits.substr(kk);
    // Up to four zeros may follow the point: 1e-5 has kk = -4 and prints "0.00001", while 1e-6 has
    // kk = -5 and falls through to "1e-6".
    if (kk > -5 && kk <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
    std::string mantissa = length == 1 ? digits : digits.substr(0, 1) + "." + digits.substr(1);
    // kk - 1 equals the original exponent, printed without a sign or leading zeros; 1.5e20 has kk
    // = 21 and prints "1.5e20".
    return fmt::format("{}{}e{}", sign, mantissa, kk - 1);
}

bool is_unprintable(std::uint32_t code) {
    // Control characters, the C1 range and a set of invisible format and direction characters
    // count as unprintable and are escaped by quoted.
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0xAD || (code >= 0x200B && code <= 0x200F) ||
           (code >= 0x2028 && code <= 0x202E) || (code >= 0x2060 && code <= 0x206F) || code == 0xFEFF;
}

// A text as a quoted literal with escapes, the way the other readers quote a refused string.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The width comes from the lead byte and its payload bits are masked off: lead 0xC3 gives
        // width 2 and 0x03, then 0x03 << 6 | 0x29 gives 0xE9.
        const std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::uint32_t code = width == 1 ? lead : lead & (0x7F >> width);
        // The bound stops at the end of the text, so a cut-off sequence is decoded from the bytes
        // present.
        for (std::size_t j = 1; j < width && i + j < text.size(); ++j)
            code = code << 6 | (static_cast<unsigned char>(text[i + j]) & 0x3F);
        switch (code) {
        case 0: out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
            if (is_unprintable(code))
                out += fmt::format("\\u{{{:x}}}", code);
            else
                out.append(text.substr(i, width));
        }
        i += width;
    }
    return out + "\"";
}

}  // namespace

std::string invalid_length(std::size_t given, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", given, expected);
}

// ---- positions and bytes ----

std::optional<unsigned char> Reader::peek() const {
    // Bytes are returned unsigned so that comparisons against 0x80 and 0x20 work; nullopt marks
    // the end of the text.
    if (m_index < m_text.size()) return static_cast<unsigned char>(m_text[m_index]);
    return std::nullopt;
}

std::optional<unsigned char> Reader::next() {
    auto c = peek();
    if (c) ++m_index;
    return c;
}

std::optional<unsigned char> Reader::skip_whitespace() {
    for (;;) {
        auto c = peek();
        // Only space, newline, tab and carriage return count as whitespace. The first other byte
        // is returned but not consumed, and nullopt means the end of the text.
        if (!c || (*c != ' ' && *c != '\n' && *c != '\t' && *c != '\r')) return c;
        eat();
    }
}

// Lines count from 1; the column counts the bytes before index on its line.
Error Reader::error_at(std::size_t index, std::string message) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        if (m_text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return Error{std::move(message), line, index - line_start};
}

Error Reader::error(std::string message) const { return error_at(m_index, std::move(message)); }

// Points one byte past the index, clamped to the text's end, so the reported column includes the
// byte that was peeked.
Error Reader::peek_error(std::string message) const {
    return error_at(std::min(m_text.size(), m_index + 1), std::move(message));
}

Error Reader::place(Error error) const {
    // A line of 0 marks an error not yet placed; it takes the current position, while placed
    // errors pass through unchanged.
    if (error.line != 0) return error;
    return this->error(std::move(error.message));
}

// The first byte of the literal has already been eaten, and rest holds what must follow; a
// mismatch is reported just after the wrong byte.
Parsed<void> Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        auto c = next();
        if (!c) return std::unexpected(error(std::string(kEofValue)));
        if (*c != static_cast<unsigned char>(expected)) return std::unexpected(error("expected ident"));
    }
    return {};
}

Error Reader::peek_invalid_type(std::string_view expected) {
    std::string found;
    // To describe what was found, a scalar is read through so its value can be quoted; a parse
    // error in that value is returned instead of the type error.
    const unsigned char c = peek_or_null();
    if (c == 'n' || c == 't' || c == 'f') {
        eat();
        auto ident = parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
        if (!ident) return ident.error();
        found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
    } else if (c == '-' || is_digit(c)) {
        if (c == '-') eat();
        auto number = parse_integer(c != '-');
        if (!number) return number.error();
        found = describe(*number);
    } else if (c == '"') {
        eat();
        auto text = parse_str();
        if (!text) return text.error();
        found = "string " + quoted(*text);
    } else if (c == '[') {
        // Containers are named but not read.
        found = "sequence";
    } else if (c == '{') {
        found = "map";
    } else {
        return peek_error(std::string(kExpectedValue));
    }
    // Placed after the consumed scalar, or at the opening bracket for a container: "abc" where a
    // boolean is expected gives invalid type: string "abc", expected a boolean.
    return place(Error{fmt::format("invalid type: {}, expected {}", found, expected)});
}

std::string Reader::describe(const Number& number) {
    switch (number.kind) {
    case Number::Kind::Unsigned: return fmt::format("integer `{}`", number.u);
    case Number::Kind::Signed: return fmt::format("integer `{}`", number.i);
    case Number::Kind::Float: break;
    }
    return fmt::format("floating point `{}`", float_text(number.f));
}

// ---- numbers ----

Parsed<Reader::Number> Reader::parse_integer(bool positive) {
    // Any sign has already been eaten by the caller; positive says whether there was one.
    auto first = next();
    if (!first) return std::unexpected(error(std::string(kEofValue)));
    if (*first == '0') {
        // A leading zero may not be followed by another digit, so "01" fails while "0", "0.5" and
        // "0e3" go on.
        if (is_digit(peek_or_null())) return std::unexpected(peek_error(std::string(kInvalidNumber)));
        return parse_number(positive, 0);
    }
    if (*first < '1' || *first > '9') return std::unexpected(error(std::string(kInvalidNumber)));
    std::uint64_t significand = *first - '0';
    for (;;) {
        const unsigned char c = peek_or_null();
        if (!is_digit(c)) return parse_number(positive, significand);
        const std::uint64_t digit = c - '0';
        // Once one more digit would pass UINT64_MAX, the rest is read as a float. For
        // 18446744073709551616 the significand stops at 1844674407370955161, and the final 6 only
        // raises the exponent to 1.
        if (overflows<std::uint64_t>(significand, digit, UINT64_MAX)) {
            auto value = parse_long_integer(positive, significand);
            if (!value) return std::unexpected(value.error());
            return Number{Number::Kind::Float, 0, 0, *value};
        }
        eat();
        significand = significand * 10 + digit;
    }
}

Parsed<Reader::Number> Reader::parse_number(bool positive, std::uint64_t significand) {
    const unsigned char c = peek_or_null();
    if (c == '.' || c == 'e' || c == 'E') {
        auto value = c == '.' ? parse_decimal(positive, significand, 0) : parse_exponent(positive, significand, 0);
        if (!value) return std::unexpected(value.error());
        return Number{Number::Kind::Float, 0, 0, *value};
    }
    if (positive) return Number{Number::Kind::Unsigned, significand, 0, 0};
    // The subtraction wraps in unsigned arithmetic: 5 gives -5 and 9223372036854775808 gives
    // INT64_MIN. 9223372036854775809 or 0 leave a non-negative result and take the float branch, 0
    // as -0.0.
    const std::int64_t negated = static_cast<std::int64_t>(0 - significand);
    // Below the signed range, and -0, become floats.
    if (negated >= 0) return Number{Number::Kind::Float, 0, 0, -static_cast<double>(significand)};
    return Number{Number::Kind::Signed, 0, negated, 0};
}

Parsed<double> Reader::parse_long_integer(bool positive, std::uint64_t significand) {
    // Digits past the overflow are dropped; each one only adds one to the power of ten.
    std::int32_t exponent = 0;
    for (;;) {
        const unsigned char c = peek_or_null();
        if (is_digit(c)) {
            eat();
            ++exponent;
        } else if (c == '.') {
            return parse_decimal(positive, significand, exponent);
        } else if (c == 'e' || c == 'E') {
            return parse_exponent(positive, significand, exponent);
        } else {
            return f64_from_parts(positive, significand, exponent);
        }
    }
}

Parsed<double> Reader::parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent_before) {
    // Eats the '.', after which each fraction digit lowers the exponent by one, so "12.5" becomes
    // 125 with exponent -1.
    eat();
    std::int32_t exponent_after = 0;
    while (is_digit(peek_or_null())) {
        const std::uint64_t digit = peek_or_null() - '0';
        if (overflows<std::uint64_t>(significand, digit, UINT64_MAX))
            return parse_decimal_overflow(positive, significand, exponent_before + exponent_after);
        eat();
        significand = significand * 10 + digit;
        --exponent_after;
    }
    if (exponent_after == 0)
        return std::unexpected(peek_error(std::string(peek() ? kInvalidNumber : kEofValue)));
    const std::int32_t exponent = exponent_before + exponent_after;
    const unsigned char c = peek_or_null();
    if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
    return f64_from_parts(positive, significand, exponent);
}

Parsed<double> Reader::parse_decimal_overflow(bool positive, std::uint64_t significand, std::int32_t exponent) {
    while (is_digit(peek_or_null())) eat();
    const unsigned char c = peek_or_null();
    if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
    return f64_from_parts(positive, significand, exponent);
}

Parsed<double> Reader::parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exp) {
    // Eats the 'e' or 'E', then an optional sign; at least one digit must follow.
    eat();
    bool positive_exp = true;
    if (peek_or_null() == '+') {
        eat();
    } else if (peek_or_null() == '-') {
        eat();
        positive_exp = false;
    }
    auto first = next();
    if (!first) return std::unexpected(error(std::string(kEofValue)));
    if (!is_digit(*first)) return std::unexpected(error(std::string(kInvalidNumber)));
    std::int32_t exp = *first - '0';
    while (is_digit(peek_or_null())) {
        const std::int32_t digit = peek_or_null() - '0';
        eat();
        if (overflows<std::int32_t>(exp, digit, INT32_MAX))
            return parse_exponent_overflow(positive, significand == 0, positive_exp);
        exp = exp * 10 + digit;
    }
    // Summed in 64 bits and clamped, so a large starting_exp plus the written exponent cannot
    // wrap.
    const std::int64_t wide = positive_exp ? std::int64_t{starting_exp} + exp : std::int64_t{starting_exp} - exp;
    const auto final_exp = static_cast<std::int32_t>(std::clamp<std::int64_t>(wide, INT32_MIN, INT32_MAX));
    return f64_from_parts(positive, significand, final_exp);
}

Parsed<double> Reader::parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp) {
    // With an overflowing exponent, a non-zero significand with a positive exponent is out of
    // range, while a negative exponent or a zero significand yields a signed zero.
    if (!zero_significand && positive_exp) return std::unexpected(error("number out of range"));
    while (is_digit(peek_or_null())) eat();
    return positive ? 0.0 : -0.0;
}

// The same arithmetic as the other readers, so a refused float prints with the same digits.
Parsed<double> Reader::f64_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent) {
    const auto& pow10 = powers_of_ten();
    // Example: 125 with exponent -1 is divided by pow10[1] to give 12.5.
    double f = static_cast<double>(significand);
    for (;;) {
        // The magnitude is taken in unsigned arithmetic, so INT32_MIN causes no signed overflow.
        const std::uint32_t magnitude = exponent < 0 ? 0u - static_cast<std::uint32_t>(exponent) : static_cast<std::uint32_t>(exponent);
        if (magnitude < pow10.size()) {
            if (exponent >= 0) {
                f *= pow10[magnitude];
                // A finite significand times a power of ten can still reach infinity, which is
                // refused.
                if (std::isinf(f)) return std::unexpected(error("number out of range"));
            } else {
                f /= pow10[magnitude];
            }
            break;
        }
        // Zero stays zero for any exponent, so 0e400 is accepted.
        if (f == 0) break;
        if (exponent >= 0) return std::unexpected(error("number out of range"));
        // Large negative exponents are divided down in steps of 1e308: exponent -400 divides by
        // 1e308, leaves -92, then divides by 1e92.
        f /= 1e308;
        exponent += 308;
    }
    return positive ? f : -f;
}

// ---- strings ----

Parsed<void> Reader::skip_plain_text() {
    while (m_index < m_text.size()) {
        const auto c = static_cast<unsigned char>(m_text[m_index]);
        // Stops at a quote, a backslash or a control byte below 0x20; bytes of 0x80 and up pass
        // through unchecked.
        if (c == '"' || c == '\\' || c < 0x20) return {};
        ++m_index;
    }
    return std::unexpected(error(std::string(kEofString)));
}

// Called after the opening quote. Plain runs are copied with one append each, and escapes are
// decoded between them.
Parsed<std::string> Reader::parse_str() {
    std::string out;
    std::size_t start = m_index;
    for (;;) {
        TRY(skip_plain_text());
        const char c = m_text[m_index];
        out.append(m_text.substr(start, m_index - start));
        ++m_index;
        if (c == '"') return out;
        // Any other stop is a raw control byte, reported just after it.
        if (c != '\\') return std::unexpected(error(std::string(kControlCharacter)));
        if (auto escaped = parse_escape(out); !escaped) return std::unexpected(escaped.error());
        start = m_index;
    }
}

Parsed<void> Reader::parse_escape(std::string& out) {
    auto c = next();
    if (!c) return std::unexpected(error(std::string(kEofString)));
    switch (*c) {
    case '"': out += '"'; break;
    case '\\': out += '\\'; break;
    case '/': out += '/'; break;
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'u': return parse_unicode_escape(out);
    default: return std::unexpected(error(std::string(kInvalidEscape)));
    }
    return {};
}

Parsed<void> Reader::parse_unicode_escape(std::string& out) {
    auto first = decode_hex_escape();
    if (!first) return std::unexpected(first.error());
    const std::uint16_t n1 = *first;
    // A trailing surrogate may not come first.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return std::unexpected(error(std::string(kLoneSurrogate)));
    if (n1 < 0xD800 || n1 > 0xDBFF) {
        append_utf8(out, n1);
        return {};
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (char expected : {'\\', 'u'}) {
        auto c = peek();
        if (!c) return std::unexpected(error(std::string(kEofString)));
        eat();
        if (*c != static_cast<unsigned char>(expected)) return std::unexpected(error("unexpected end of hex escape"));
    }
    auto second = decode_hex_escape();
    if (!second) return std::unexpected(second.error());
    const std::uint16_t n2 = *second;
    // The second half must be a trailing surrogate.
    if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(error(std::string(kLoneSurrogate)));
    append_utf8(out, ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return {};
}

Parsed<std::uint16_t> Reader::decode_hex_escape() {
    // With fewer than four bytes left, the index jumps to the end so that the EOF error is placed
    // there.
    if (m_text.size() - m_index < 4) {
        m_index = m_text.size();
        return std::unexpected(error(std::string(kEofString)));
    }
    std::uint16_t value = 0;
    bool valid = true;
    for (int i = 0; i < 4; ++i) {
        const int digit = hex_value(static_cast<unsigned char>(m_text[m_index + i]));
        valid = valid && digit >= 0;
        // All four digits are consumed before a bad one is reported, so the error sits after the
        // escape.
        value = static_cast<std::uint16_t>(value << 4 | (digit & 0xF));
    }
    m_index += 4;
    if (!valid) return std::unexpected(error(std::string(kInvalidEscape)));
    return value;
}

Parsed<void> Reader::ignore_str() {
    for (;;) {
        TRY(skip_plain_text());
        const char c = m_text[m_index];
        if (c == '"') {
            ++m_index;
            return {};
        }
        if (c != '\\') return std::unexpected(error(std::string(kControlCharacter)));
        ++m_index;
        auto escaped = next();
        if (!escaped) return std::unexpected(error(std::string(kEofString)));
        switch (*escaped) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u':
            if (auto hex = decode_hex_escape(); !hex) return std::unexpected(hex.error());
            break;
        default: return std::unexpected(error(std::string(kInvalidEscape)));
        }
    }
}

Parsed<void> Reader::ignore_integer() {
    // At the end of the text the byte reads as 0 and gives "invalid number".
    const unsigned char first = next().value_or(0);
    if (first == '0') {
        if (is_digit(peek_or_null())) return std::unexpected(peek_error(std::string(kInvalidNumber)));
    } else if (first >= '1' && first <= '9') {
        while (is_digit(peek_or_null())) eat();
    } else {
        return std::unexpected(error(std::string(kInvalidNumber)));
    }
    const unsigned char c = peek_or_null();
    if (c == '.') return ignore_decimal();
    if (c == 'e' || c == 'E') return ignore_exponent();
    return {};
}

Parsed<void> Reader::ignore_decimal() {
    eat();
    bool any_digit = false;
    while (is_digit(peek_or_null())) {
        eat();
        any_digit = true;
    }
    // A point with no digit after it is refused.
    if (!any_digit) return std::unexpected(peek_error(std::string(kInvalidNumber)));
    const unsigned char c = peek_or_null();
    if (c == 'e' || c == 'E') return ignore_exponent();
    return {};
}

Parsed<void> Reader::ignore_exponent() {
    eat();
    if (peek_or_null() == '+' || peek_or_null() == '-') eat();
    // At least one exponent digit must follow the optional sign.
    if (!is_digit(next().value_or(0))) return std::unexpected(error(std::string(kInvalidNumber)));
    while (is_digit(peek_or_null())) eat();
    return {};
}

// ---- typed values ----

Parsed<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
    auto c = skip_whitespace();
    if (!c) return std::unexpected(peek_error(std::string(kEofValue)));
    if (*c != '-' && !is_digit(*c)) return std::unexpected(place(peek_invalid_type(expected)));
    if (*c == '-') eat();
    auto number = parse_integer(*c != '-');
    if (!number) return std::unexpected(number.error());
    // The number is parsed in full before its range is checked. With max 65535, 70000 gives
    // "invalid value: integer `70000`" and -3 gives "invalid value: integer `-3`", while -0 or 1.5
    // give "invalid type: floating point ...".
    switch (number->kind) {
    case Number::Kind::Unsigned:
        if (number->u <= max) return number->u;
        break;
    case Number::Kind::Signed:
        if (number->i >= 0 && static_cast<std::uint64_t>(number->i) <= max) return static_cast<std::uint64_t>(number->i);
        break;
    case Number::Kind::Float:
        return std::unexpected(place(Error{fmt::format("invalid type: {}, expected {}", describe(*number), expected)}));
    }
    return std::unexpected(place(Error{fmt::format("invalid value: {}, expected {}", describe(*number), expected)}));
}

Parsed<bool> Reader::read_bool() {
    auto c = skip_whitespace();
    if (!c) return std::unexpected(peek_error(std::string(kEofValue)));
    if (*c != 't' && *c != 'f') return std::unexpected(place(peek_invalid_type("a boolean")));
    eat();
    if (auto ident = parse_ident(*c == 't' ? "rue" : "alse"); !ident) return std::unexpected(ident.error());
    return *c == 't';
}

Parsed<std::string> Reader::read_string(std::string_view expected) {
    auto c = skip_whitespace();
    if (!c) return std::unexpected(peek_error(std::string(kEofValue)));
    if (*c != '"') return std::unexpected(place(peek_invalid_type(expected)));
    eat();
    return parse_str();
}

Parsed<void> Reader::read_unit() {
    auto c = skip_whitespace();
    if (!c) return std::unexpected(peek_error(std::string(kEofValue)));
    if (*c != 'n') return std::unexpected(place(peek_invalid_type("unit")));
    eat();
    return parse_ident("ull");
}

Parsed<bool> Reader::take_null() {
    // Leading whitespace is consumed in every case, but the next byte is consumed only when it
    // starts null; the end of the text returns false.
    if (skip_whitespace() != 'n') return false;
    eat();
    if (auto ident = parse_ident("ull"); !ident) return std::unexpected(ident.error());
    return true;
}

// Without recursion: open brackets are kept on a stack of their own.
Parsed<void> Reader::skip_value() {
    // open holds '[' or '{' for each container entered and not yet closed.
    std::string open;
    for (;;) {
        auto c = skip_whitespace();
        if (!c) return std::unexpected(peek_error(std::string(kEofValue)));
        bool opened = false;
        Parsed<void> scalar;
        switch (*c) {
        case 'n': eat(); scalar = parse_ident("ull"); break;
        case 't': eat(); scalar = parse_ident("rue"); break;
        case 'f': eat(); scalar = parse_ident("alse"); break;
        case '-': eat(); scalar = ignore_integer(); break;
        case '"': eat(); scalar = ignore_str(); break;
        case '[':
        case '{':
            // The cap counts m_depth plus the brackets already open here, so skipped nesting
            // shares the 128-level limit.
            if (m_depth + static_cast<int>(open.size()) + 1 > kMaxDepth)
                return std::unexpected(peek_error("recursion limit exceeded"));
            open += static_cast<char>(*c);
            eat();
            opened = true;
            break;
        default:
            if (!is_digit(*c)) return std::unexpected(peek_error(std::string(kExpectedValue)));
            scalar = ignore_integer();
        }
        if (!scalar) return scalar;
        // A scalar outside any container is the whole value.
        if (open.empty()) return {};

        // After a value (or an opening bracket): close what ends here, then step to the next member.
        bool accept_comma = !opened;
        // Right after an opening bracket a comma is not accepted, so "[]" and "{}" close at once,
        // while "[," goes on to fail as a missing value.
        for (;;) {
            const char frame = open.back();
            auto next_byte = skip_whitespace();
            // A comma moves on to the next member, so "[1,]" fails at the ']' with "expected
            // value".
            if (next_byte == ',' && accept_comma) {
                eat();
                break;
            }
            if ((next_byte == ']' && frame == '[') || (next_byte == '}' && frame == '{')) {
                eat();
                open.pop_back();
                if (open.empty()) return {};
                // After a close, the enclosing container expects a comma or its own close.
                accept_comma = true;
                continue;
            }
            if (!next_byte) return std::unexpected(peek_error(std::string(frame == '[' ? kEofList : kEofObject)));
            if (accept_comma)
                return std::unexpected(peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
            // Reached only right after an opening bracket; its first member is read next.
            break;
        }
        // Object members need a string key and a colon before the next value, so "{1:2}" fails
        // with "key must be a string".
        if (open.back() == '{') {
            auto quote = skip_whitespace();
            if (!quote) return std::unexpected(peek_error(std::string(kEofObject)));
            if (*quote != '"') return std::unexpected(peek_error("key must be a string"));
            eat();
            if (auto key = ignore_str(); !key) return key;
            if (auto colon = object_colon(); !colon) return colon;
        }
    }
}

// ---- containers ----

Parsed<void> Reader::enter() {
    // Counts one level of nesting; at 128 levels the next container is refused.
    if (m_depth + 1 > kMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
    ++m_depth;
    return {};
}

Parsed<void> Reader::end_seq() {
    auto c = skip_whitespace();
    if (c == ']') {
        eat();
        return {};
    }
    if (c == ',') {
        eat();
        // After a comma, a following ']' is reported as a trailing comma and anything else as
        // trailing characters.
        const bool only_comma = skip_whitespace() == ']';
        return std::unexpected(peek_error(std::string(only_comma ? kTrailingComma : kTrailingCharacters)));
    }
    return std::unexpected(peek_error(std::string(c ? kTrailingCharacters : kEofList)));
}

Parsed<void> Reader::end_map() {
    auto c = skip_whitespace();
    if (c == '}') {
        eat();
        return {};
    }
    // A comma before the close of a map is always a trailing-comma error.
    if (c == ',') return std::unexpected(peek_error(std::string(kTrailingComma)));
    return std::unexpected(peek_error(std::string(c ? kTrailingCharacters : kEofObject)));
}

Parsed<void> Reader::object_colon() {
    auto c = skip_whitespace();
    if (c == ':') {
        eat();
        return {};
    }
    return std::unexpected(peek_error(c ? "expected `:`" : std::string(kEofObject)));
}

// Only whitespace may follow the top-level value.
Parsed<void> Reader::end() {
    if (skip_whitespace()) return std::unexpected(peek_error(std::string(kTrailingCharacters)));
    return {};
}

Parsed<bool> SeqAccess::has_next() {
    auto c = m_reader.skip_whitespace();
    if (!c) return std::unexpected(m_reader.peek_error(std::string(kEofList)));
    if (*c == ']') return false;
    // The first element needs no comma and later ones need one; the element itself is left for the
    // caller to read.
    if (m_first) {
        m_first = false;
        return true;
    }
    if (*c != ',') return std::unexpected(m_reader.peek_error("expected `,` or `]`"));
    m_reader.eat();
    auto after = m_reader.skip_whitespace();
    // Here "[1,]" gives a trailing-comma error.
    if (after == ']') return std::unexpected(m_reader.peek_error(std::string(kTrailingComma)));
    if (!after) return std::unexpected(m_reader.peek_error(std::string(kEofValue)));
    return true;
}

Parsed<bool> MemberAccess::has_next_key() {
    auto c = m_reader.skip_whitespace();
    if (!c) return std::unexpected(m_reader.peek_error(std::string(kEofObject)));
    if (*c == '}') return false;
    if (m_first) {
        m_first = false;
        // The first key needs no comma but must start with a quote.
        if (*c == '"') return true;
        return std::unexpected(m_reader.peek_error("key must be a string"));
    }
    if (*c != ',') return std::unexpected(m_reader.peek_error("expected `,` or `}`"));
    m_reader.eat();
    auto after = m_reader.skip_whitespace();
    if (after == '"') return true;
    if (after == '}') return std::unexpected(m_reader.peek_error(std::string(kTrailingComma)));
    if (after) return std::unexpected(m_reader.peek_error("key must be a string"));
    return std::unexpected(m_reader.peek_error(std::string(kEofValue)));
}

// Returns the index in m_names of the next known key after consuming that key and its colon, or
// nullopt when '}' is next, leaving it unconsumed.
Parsed<std::optional<std::size_t>> MemberAccess::next_member() {
    for (;;) {
        auto more = has_next_key();
        if (!more) return std::unexpected(more.error());
        if (!*more) return std::nullopt;
        auto key = m_reader.read_string();
        if (!key) return std::unexpected(key.error());
        std::optional<std::size_t> index;
        // Names are compared in full; if a name repeats in m_names, the last match wins.
        for (std::size_t i = 0; i < m_names.size(); ++i)
            if (m_names[i] == *key) index = i;
        // A known key seen twice is refused before its colon is read; unknown keys may repeat.
        if (index && m_seen[*index]) return unplaced(fmt::format("duplicate field `{}`", *key));
        if (auto colon = m_reader.object_colon(); !colon) return std::unexpected(colon.error());
        if (index) {
            m_seen[*index] = true;
            return index;
        }
        // Unknown keys have their values skipped, and the loop moves on to the next key.
        if (auto skipped = m_reader.skip_value(); !skipped) return std::unexpected(skipped.error());
    }
}

Parsed<void> MemberAccess::require(std::size_t required_count) const {
    // The first required_count names must all have been seen, so required names have to come first
    // in m_names.
    for (std::size_t i = 0; i < required_count; ++i)
        if (!m_seen[i]) return unplaced(fmt::format("missing field `{}`", m_names[i]));
    return {};
}

}  // namespace quarn::audio::strict_json
