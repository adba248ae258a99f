#pragma once
// A strict, typed JSON reader for tracks.json. Other programs read the same file with a serde-style
// typed deserialiser, so the reader follows that model: each value is read as the type the field
// expects, and errors carry that model's texts and the line and column where reading stopped.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::audio::strict_json {

// line 0: not yet placed; the enclosing typed read places it at the current position.
struct Error {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;
};

template <typename T>
using Parsed = std::expected<T, Error>;

inline std::unexpected<Error> unplaced(std::string message) { return std::unexpected(Error{std::move(message)}); }

class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    std::optional<unsigned char> peek() const;
    void eat() { ++m_index; }
    // The next non-blank byte, not consumed.
    std::optional<unsigned char> skip_whitespace();

    // At the current position, or at the peeked byte.
    Error error(std::string message) const;
    Error peek_error(std::string message) const;
    Error place(Error error) const;
    // "invalid type: {found}, expected {expected}" for the value that starts here (consumed when
    // it is a scalar), or the syntax error that reading it met.
    Error peek_invalid_type(std::string_view expected);

    // Typed scalars. Integers must be whole and non-negative and fit max.
    Parsed<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
    Parsed<bool> read_bool();
    // expected names the type in an invalid-type error ("a string", "variant identifier").
    Parsed<std::string> read_string(std::string_view expected = "a string");
    Parsed<void> read_unit();
    // Consumes a null; false (nothing consumed) when another value starts here.
    Parsed<bool> take_null();
    // Any one value, whatever its content.
    Parsed<void> skip_value();

    // Containers: enter before consuming the opening bracket, leave after the visit.
    Parsed<void> enter();
    void leave() { --m_depth; }
    Parsed<void> end_seq();
    Parsed<void> end_map();
    Parsed<void> object_colon();
    // Nothing but blanks may follow the top value.
    Parsed<void> end();

    // Reads an array or object whose opening bracket is next: enter, consume, visit, leave, close.
    template <typename T, typename Visit>
    Parsed<T> container(bool is_seq, Visit&& visit) {
        if (auto entered = enter(); !entered) return std::unexpected(entered.error());
        eat();
        Parsed<T> value = visit();
        leave();
        Parsed<void> closed = is_seq ? end_seq() : end_map();
        if (value && !closed) return std::unexpected(closed.error());
        return value;
    }

private:
    struct Number {
        enum class Kind { Unsigned, Signed, Float } kind;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0;
    };

    std::optional<unsigned char> next();
    unsigned char peek_or_null() const { return peek().value_or(0); }
    Error error_at(std::size_t index, std::string message) const;

    Parsed<void> parse_ident(std::string_view rest);
    Parsed<Number> parse_integer(bool positive);
    Parsed<Number> parse_number(bool positive, std::uint64_t significand);
    Parsed<double> parse_long_integer(bool positive, std::uint64_t significand);
    Parsed<double> parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent_before);
    Parsed<double> parse_decimal_overflow(bool positive, std::uint64_t significand, std::int32_t exponent);
    Parsed<double> parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exp);
    Parsed<double> parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp);
    Parsed<double> f64_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent);

    // Up to the next quote, backslash or control character of a string.
    Parsed<void> skip_plain_text();
    // The body of a string whose opening quote is consumed.
    Parsed<std::string> parse_str();
    Parsed<void> parse_escape(std::string& out);
    Parsed<void> parse_unicode_escape(std::string& out);
    Parsed<std::uint16_t> decode_hex_escape();
    Parsed<void> ignore_str();
    Parsed<void> ignore_integer();
    Parsed<void> ignore_decimal();
    Parsed<void> ignore_exponent();

    static std::string describe(const Number& number);

    std::string_view m_text;
    std::size_t m_index = 0;
    int m_depth = 0;
};

// The members of an array read as a struct or a list.
class SeqAccess {
public:
    explicit SeqAccess(Reader& reader) : m_reader(reader) {}
    // True when another element starts here.
    Parsed<bool> has_next();

private:
    Reader& m_reader;
    bool m_first = true;
};

// The members of an object read as a struct: known member names by index, unknown ones skipped
// with their values, a repeated member refused.
class MemberAccess {
public:
    MemberAccess(Reader& reader, std::vector<std::string_view> names)
        : m_reader(reader), m_names(std::move(names)), m_seen(m_names.size(), false) {}
    // The index of the next known member, its colon consumed; none at the closing brace.
    Parsed<std::optional<std::size_t>> next_member();
    // "missing field `{}`" for the first required member not seen, in declared order.
    Parsed<void> require(std::size_t required_count) const;

private:
    Parsed<bool> has_next_key();

    Reader& m_reader;
    std::vector<std::string_view> m_names;
    std::vector<bool> m_seen;
    bool m_first = true;
};

std::string invalid_length(std::size_t given, std::string_view expected);

}  // namespace quarn::audio::strict_json
