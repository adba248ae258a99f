#pragma once
// The one strict JSON reader, for command arguments, settings and stored files, and peers' answers.
// nlohmann's SAX parser tokenises; on top of it sit the depth limit, positions, a key given twice,
// a record's object and array forms, and the texts of the serde-style typed readers that other
// programs reading the same files share:
//   "invalid type: integer `5`, expected a string", "invalid value: integer `-1`, expected u64",
//   "missing field `id`", "duplicate field `id`", "unknown variant `x`, expected `a` or `b`",
//   "invalid length 1, expected struct Gap with 4 elements", "recursion limit exceeded".
// Errors found in text end in " at line L column C", where reading stopped (L from 1, C the bytes
// read on that line); errors of a value that was parsed before (a command's argument) carry none.
//
// A typed record is read field by field:
//   Result<void> decode(const json::Value& value, Gap& gap) {   // found by argument-dependent lookup
//       return json::decode_struct(value, "Gap", {json::required("track", gap.track),
//                                                 json::optional("reason", gap.reason)});
//   }
//   Result<Gap> gap = json::decode_text<Gap>(text);   // or json::decode_value<Gap>(parsed)

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace quarn::json {

using Json = nlohmann::json;

// Nesting deeper than this fails with "recursion limit exceeded"; nothing that recurses over a
// parsed value (writing it, destroying it, reading it typed) ever meets more.
inline constexpr std::size_t kMaxDepth = 128;

// Parses one JSON text into a generic value. Refused: a byte-order mark, nesting deeper than
// kMaxDepth, anything but blanks after the value. A key given twice keeps its last value.
Result<Json> parse(std::string_view text);

// Where parse() keeps arrays of bytes compact. An array opened at `byte_array_depth` (1: the
// text's value itself, 2: a member or element of it, ...) whose elements are all whole numbers 0 to
// 255 written as plain digits becomes one binary value of those bytes (Json::binary_t), never a
// tree of one node per number; any other array there, and an empty one, is parsed as usual. 0:
// nowhere. Command arguments carry artifacts of tens of MiB this way.
struct ParseOptions {
    std::size_t byte_array_depth = 0;
};
Result<Json> parse(std::string_view text, ParseOptions options);

namespace detail {
struct Node;
struct Parsed;
}  // namespace detail

class Member;

// One JSON value being read typed: from a parsed text (errors carry positions) or a Json.
class Value {
public:
    // A value parsed before: errors carry no position.
    explicit Value(const Json& value) : m_json(&value) {}

    Json::value_t type() const { return m_json->type(); }
    bool is_null() const { return m_json->is_null(); }
    bool is_object() const { return m_json->is_object(); }
    bool is_array() const { return m_json->is_array(); }
    // A scalar as parsed; an empty array or object stands for a container.
    const Json& scalar() const { return *m_json; }
    // The whole value as generic JSON.
    Json to_json() const;

    // Elements of an array.
    std::size_t size() const;
    Value element(std::size_t index) const;
    // Members of an object, in the text's order (a key given twice comes twice), or in key order.
    Result<void> each_member(const std::function<Result<void>(const Member&)>& visit) const;

    // Errors placed where a serde-style reader stops: a wrong type of container at its opening
    // bracket, everything else after the value.
    std::unexpected<std::string> invalid_type(std::string_view expected) const;
    std::unexpected<std::string> invalid_value(std::string_view expected) const;
    std::unexpected<std::string> invalid_length(std::size_t given, std::string_view expected) const;
    std::unexpected<std::string> missing_field(std::string_view field) const;
    std::unexpected<std::string> error(std::string_view message) const;
    // An array with `given` elements where fewer were expected: "trailing characters" at the first
    // one too many in a text, "invalid length {given}, expected fewer elements in array" otherwise.
    std::unexpected<std::string> too_many_elements(std::size_t allowed) const;

private:
    friend class Document;
    friend class Member;
    Value(const detail::Node& node, const detail::Parsed& parsed);
    std::unexpected<std::string> placed(std::string message, std::size_t offset) const;

    const Json* m_json;
    const detail::Node* m_node = nullptr;
    const detail::Parsed* m_parsed = nullptr;
};

// A member of an object being read.
class Member {
public:
    std::string_view key() const { return m_key; }
    const Value& value() const { return m_value; }
    // Placed after the key: a key that names nothing known.
    std::unexpected<std::string> key_error(std::string_view message) const;
    // "duplicate field `key`", placed at the key's colon.
    std::unexpected<std::string> duplicate() const;

private:
    friend class Value;
    Member(std::string_view key, Value value, std::size_t key_end = 0, std::size_t colon = 0)
        : m_key(key), m_value(value), m_key_end(key_end), m_colon(colon) {}

    std::string_view m_key;
    Value m_value;
    std::size_t m_key_end;
    std::size_t m_colon;
};

// A parsed text that keeps what typed reading needs: member order, keys given twice, positions.
// Values read from it point into it.
class Document {
public:
    // The same refusals and texts as parse().
    static Result<Document> parse(std::string_view text);
    Value root() const;

    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

private:
    explicit Document(std::unique_ptr<detail::Parsed> parsed);
    std::unique_ptr<detail::Parsed> m_parsed;
};

// ---- typed values: decode(value, target) for each type; records add their own overloads ----

Result<void> decode(const Value& value, bool& out);         // "a boolean"
Result<void> decode(const Value& value, std::string& out);  // "a string"
Result<void> decode(const Value& value, double& out);       // any number; "f64"
Result<void> decode(const Value& value, Json& out);         // anything

namespace detail {
Result<std::uint64_t> decode_unsigned(const Value& value, std::uint64_t max, std::string_view expected);
Result<std::int64_t> decode_signed(const Value& value, std::int64_t min, std::int64_t max, std::string_view expected);

template <typename T>
constexpr std::string_view integer_name() {
    constexpr bool is_signed = std::is_signed_v<T>;
    switch (sizeof(T)) {
    case 1: return is_signed ? "i8" : "u8";
    case 2: return is_signed ? "i16" : "u16";
    case 4: return is_signed ? "i32" : "u32";
    default: return is_signed ? "i64" : "u64";
    }
}
}  // namespace detail

// Whole numbers within the type: a fraction is an invalid type, a number outside an invalid value.
template <std::integral T>
    requires(!std::same_as<T, bool>)
Result<void> decode(const Value& value, T& out) {
    if constexpr (std::is_signed_v<T>) {
        out = static_cast<T>(TRY(detail::decode_signed(value, std::numeric_limits<T>::min(),
                                                       std::numeric_limits<T>::max(), detail::integer_name<T>())));
    } else {
        out = static_cast<T>(TRY(detail::decode_unsigned(value, std::numeric_limits<T>::max(), detail::integer_name<T>())));
    }
    return {};
}

// null is none.
template <typename T>
Result<void> decode(const Value& value, std::optional<T>& out) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    T decoded{};
    TRY(decode(value, decoded));
    out = std::move(decoded);
    return {};
}

// "a sequence".
template <typename T>
Result<void> decode(const Value& value, std::vector<T>& out) {
    if (!value.is_array()) return value.invalid_type("a sequence");
    std::vector<T> items(value.size());
    for (std::size_t i = 0; i < items.size(); ++i) TRY(decode(value.element(i), items[i]));
    out = std::move(items);
    return {};
}

// Exactly N elements: "an array of length N".
template <typename T, std::size_t N>
Result<void> decode(const Value& value, std::array<T, N>& out) {
    const std::string expected = "an array of length " + std::to_string(N);
    if (!value.is_array()) return value.invalid_type(expected);
    if (value.size() < N) return value.invalid_length(value.size(), expected);
    std::array<T, N> items{};
    for (std::size_t i = 0; i < N; ++i) TRY(decode(value.element(i), items[i]));
    if (value.size() > N) return value.too_many_elements(N);
    out = std::move(items);
    return {};
}

// "a map"; of a key given twice the later value stays.
template <typename T, typename Compare>
Result<void> decode(const Value& value, std::map<std::string, T, Compare>& out) {
    if (!value.is_object()) return value.invalid_type("a map");
    std::map<std::string, T, Compare> items;
    TRY(value.each_member([&](const Member& member) -> Result<void> {
        T decoded{};
        TRY(decode(member.value(), decoded));
        items.insert_or_assign(std::string(member.key()), std::move(decoded));
        return {};
    }));
    out = std::move(items);
    return {};
}

// ---- records ----

// One field of a record: its key and how its value is read into the target.
struct Field {
    std::string_view name;
    bool required;
    std::function<Result<void>(const Value&)> read;
};

// A field that must be given.
template <typename T>
Field required(std::string_view name, T& target) {
    return {name, true, [&target](const Value& value) { return decode(value, target); }};
}

// A field that may be left out; the target keeps its default. (Whether null is accepted follows
// the target: std::optional takes it as none.)
template <typename T>
Field optional(std::string_view name, T& target) {
    return {name, false, [&target](const Value& value) { return decode(value, target); }};
}

// Reads the record `name` (texts say "struct <name>") from
// - an object: members in any order, unknown keys skipped whatever they hold, a field's key given
//   twice refused, then the first missing required field named in field order; or
// - an array of the field values in field order, which may stop after the last required field
//   ("invalid length N, expected struct <name> with <fields> elements") and has no more.
Result<void> decode_struct(const Value& value, std::string_view name, std::initializer_list<Field> fields);

// A unit variant: its name, or an object whose single key is its name with null as the value.
// Answers the index in names.
Result<std::size_t> decode_variant(const Value& value, std::span<const std::string_view> names);

// ---- whole texts and values ----

template <typename T>
Result<T> decode_as(const Value& value) {
    T decoded{};
    TRY(decode(value, decoded));
    return decoded;
}

template <typename T>
Result<T> decode_text(std::string_view text) {
    Document document = TRY(Document::parse(text));
    return decode_as<T>(document.root());
}

template <typename T>
Result<T> decode_value(const Json& value) {
    return decode_as<T>(Value(value));
}

// How serde-style texts name a value: "integer `5`", "string \"x\"", "sequence", ...
std::string describe(const Json& value);

}  // namespace quarn::json
