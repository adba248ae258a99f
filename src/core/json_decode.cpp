// Typed reading of a parsed value: the scalars, records and variants, and the serde-style texts.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/json.h"
#include "core/json_node.h"
#include "core/text.h"

namespace quarn::json {
namespace {

// Shortest round-trip digits, written out from 1e-5 up to 16 integer digits, else as "1.5e20":
// how the typed readers print a number they refuse.
std::string float_text(double value) {
    // Infinities and NaN have no digits and exponent to split below; zero keeps its sign, so
    // negative zero prints as -0.0.
    if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : value < 0 ? "-inf" : "inf";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    std::array<char, 64> buffer{};
    // Scientific form without a precision gives the shortest digits that read back to the same
    // double: one digit, an optional point and more digits, then e and a signed exponent.
    auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    std::string_view text(buffer.data(), static_cast<std::size_t>(written.ptr - buffer.data()));
    std::string sign;
    if (text.front() == '-') {
        sign = "-";
        text.remove_prefix(1);
    }
    const std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e))
        if (c != '.') digits += c;
    std::string_view exponent_text = text.substr(e + 1);
    // std::from_chars takes a leading minus but not a plus, so the plus is dropped first.
    if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
    int exponent = 0;
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    const int length = static_cast<int>(digits.size());
    // Example: 1234.5 is 1.2345e+03, so digits is 12345, exponent 3 and point 4, which the second
    // case writes as 1234.5; 100 is 1e+02, point 3, padded by the first case to 100.0.
    const int point = exponent + 1;  // digits before the decimal point
    if (point >= length && point <= 16) return sign + digits + std::string(static_cast<std::size_t>(point - length), '0') + ".0";
    if (point > 0 && point <= 16) return sign + digits.substr(0, point) + "." + digits.substr(point);
    // Small values gain leading zeros down to a point of -4: 0.00012 is 1.2e-04, point -3, giving
    // 0.00012, while 1e-6 has point -5 and falls through.
    if (point > -5 && point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    // Past 16 integer digits or below that range the exponent stays, without a plus or leading
    // zeros: 1.5e20 prints as 1.5e20, 1e-6 as 1e-6.
    const std::string mantissa = length == 1 ? digits : digits.substr(0, 1) + "." + digits.substr(1);
    return fmt::format("{}{}e{}", sign, mantissa, exponent);
}

// True for the C0 and C1 controls, DEL, the soft hyphen, the zero-width and direction marks, the
// line and paragraph separators, U+2060 to U+206F and U+FEFF.
bool is_unprintable(char32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0xAD || (code >= 0x200B && code <= 0x200F) ||
           (code >= 0x2028 && code <= 0x202E) || (code >= 0x2060 && code <= 0x206F) || code == 0xFEFF;
}

// A text as a quoted literal with escapes, the way the typed readers quote a refused string.
std::string string_literal(std::string_view bytes) {
    // Values built in the program may hold bytes that are not UTF-8: they are never copied into a text.
    const std::string text = core::to_utf8_lossy(bytes);
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const auto [code, length] = core::code_point_at(text, at);
        switch (code) {
        case 0: out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
            if (is_unprintable(code))
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code));
            else
                out.append(text.substr(at, length));
        }
        at += length;
    }
    return out + "\"";
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
    if (names.empty()) return "there are no variants";
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string text = "one of ";
    // Three or more names join with commas and no "or": one of `a`, `b`, `c`.
    for (std::size_t i = 0; i < names.size(); ++i) text += fmt::format("{}`{}`", i ? ", " : "", names[i]);
    return text;
}

// Each object member goes through operator[], so a key given twice keeps its last value, and
// members come out in the key order of nlohmann's default std::map.
Json node_to_json(const detail::Node& node) {
    if (node.value.is_array()) {
        Json array = Json::array();
        for (const auto& item : node.items) array.push_back(node_to_json(item));
        return array;
    }
    if (node.value.is_object()) {
        Json object = Json::object();
        for (std::size_t i = 0; i < node.items.size(); ++i) object[node.keys[i].text] = node_to_json(node.items[i]);
        return object;
    }
    return node.value;
}

}  // namespace

// Signed and unsigned integers print alike; arrays and objects are named without their contents,
// and any other type falls to null.
std::string describe(const Json& value) {
    switch (value.type()) {
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::string: return "string " + string_literal(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "null";
    }
}

// ---- Value ----

Value::Value(const detail::Node& node, const detail::Parsed& parsed) : m_json(&node.value), m_node(&node), m_parsed(&parsed) {}

Json Value::to_json() const { return m_node ? node_to_json(*m_node) : *m_json; }

std::size_t Value::size() const { return m_node ? m_node->items.size() : m_json->size(); }

Value Value::element(std::size_t index) const {
    if (m_node) return Value(m_node->items.at(index), *m_parsed);
    return Value(m_json->at(index));
}

// From a parsed text members come in the text's order, a repeated key once per occurrence, with
// key positions; from a Json an object comes in its own key order without positions, and a
// non-object visits nothing. The first failing visit stops the walk and is returned.
Result<void> Value::each_member(const std::function<Result<void>(const Member&)>& visit) const {
    if (m_node) {
        for (std::size_t i = 0; i < m_node->items.size(); ++i) {
            const auto& key = m_node->keys[i];
            TRY(visit(Member(key.text, Value(m_node->items[i], *m_parsed), key.end, key.colon)));
        }
    } else if (m_json->is_object()) {
        for (const auto& [key, item] : m_json->items()) TRY(visit(Member(key, Value(item))));
    }
    return {};
}

// Only values from a parsed text get " at line L column C"; for the rest the offset is ignored.
std::unexpected<std::string> Value::placed(std::string message, std::size_t offset) const {
    if (m_parsed) message += detail::position_text(m_parsed->line_starts, offset);
    return std::unexpected(std::move(message));
}

// Example: a string field given 5 yields "invalid type: integer `5`, expected a string", placed
// after the 5; given [1] it is placed at the bracket.
std::unexpected<std::string> Value::invalid_type(std::string_view expected) const {
    // A reader refuses a container before entering it, a scalar after reading it.
    const bool container = is_array() || is_object();
    return placed(fmt::format("invalid type: {}, expected {}", describe(*m_json), expected),
                  m_node ? (container ? m_node->start : m_node->end) : 0);
}

std::unexpected<std::string> Value::invalid_value(std::string_view expected) const {
    return error(fmt::format("invalid value: {}, expected {}", describe(*m_json), expected));
}

std::unexpected<std::string> Value::invalid_length(std::size_t given, std::string_view expected) const {
    return error(fmt::format("invalid length {}, expected {}", given, expected));
}

std::unexpected<std::string> Value::missing_field(std::string_view field) const {
    return error(fmt::format("missing field `{}`", field));
}

std::unexpected<std::string> Value::error(std::string_view message) const {
    return placed(std::string(message), m_node ? m_node->end : 0);
}

std::unexpected<std::string> Value::too_many_elements(std::size_t allowed) const {
    if (m_node) return placed("trailing characters", m_node->items.at(allowed).start + 1);
    return invalid_length(size(), "fewer elements in array");
}

// A key's error lands just past its closing quote, a repeated key's at its colon; both take line
// and column from the member value's document.
std::unexpected<std::string> Member::key_error(std::string_view message) const {
    return m_value.placed(std::string(message), m_key_end);
}

std::unexpected<std::string> Member::duplicate() const {
    return m_value.placed(fmt::format("duplicate field `{}`", m_key), m_colon);
}

// ---- scalars ----

Result<void> decode(const Value& value, bool& out) {
    // A container's scalar() is an empty array or object, so it fails these type checks like any
    // wrong scalar.
    if (!value.scalar().is_boolean()) return value.invalid_type("a boolean");
    out = value.scalar().get<bool>();
    return {};
}

Result<void> decode(const Value& value, std::string& out) {
    if (!value.scalar().is_string()) return value.invalid_type("a string");
    out = value.scalar().get<std::string>();
    return {};
}

Result<void> decode(const Value& value, double& out) {
    if (!value.scalar().is_number()) return value.invalid_type("f64");
    out = value.scalar().get<double>();
    return {};
}

Result<void> decode(const Value& value, Json& out) {
    out = value.to_json();
    return {};
}

namespace detail {

// A fraction, a string or any other non-integer is an invalid type; a whole number out of range is
// an invalid value, so 300 for u8 gives "invalid value: integer `300`, expected u8".
Result<std::uint64_t> decode_unsigned(const Value& value, std::uint64_t max, std::string_view expected) {
    const Json& number = value.scalar();
    if (number.is_number_unsigned()) {
        if (number.get<std::uint64_t>() > max) return value.invalid_value(expected);
        return number.get<std::uint64_t>();
    }
    // Values built in the program may hold non-negative numbers as signed ones.
    if (number.is_number_integer()) {
        const auto n = number.get<std::int64_t>();
        // Parsed negative numbers are signed, so -1 for u64 fails here with "invalid value:
        // integer `-1`, expected u64".
        if (n < 0 || static_cast<std::uint64_t>(n) > max) return value.invalid_value(expected);
        return static_cast<std::uint64_t>(n);
    }
    return value.invalid_type(expected);
}

Result<std::int64_t> decode_signed(const Value& value, std::int64_t min, std::int64_t max, std::string_view expected) {
    const Json& number = value.scalar();
    if (number.is_number_unsigned()) {
        // max is never negative for a signed type, so the cast keeps its value: 200 for i8 exceeds
        // 127 and is an invalid value.
        if (number.get<std::uint64_t>() > static_cast<std::uint64_t>(max)) return value.invalid_value(expected);
        return static_cast<std::int64_t>(number.get<std::uint64_t>());
    }
    if (number.is_number_integer()) {
        const auto n = number.get<std::int64_t>();
        if (n < min || n > max) return value.invalid_value(expected);
        return n;
    }
    return value.invalid_type(expected);
}

}  // namespace detail

// ---- records and variants ----

Result<void> decode_struct(const Value& value, std::string_view name, std::initializer_list<Field> fields) {
    const std::span<const Field> list(fields.begin(), fields.size());
    if (value.is_object()) {
        std::vector<bool> seen(list.size(), false);
        TRY(value.each_member([&](const Member& member) -> Result<void> {
            auto field = std::ranges::find(list, member.key(), &Field::name);
            // Unknown keys are skipped without reading their values, so anything nested under them
            // is accepted.
            if (field == list.end()) return {};
            const auto index = static_cast<std::size_t>(field - list.begin());
            // Only a known field given twice is refused; a Json object cannot repeat a key, so
            // this fires only for parsed text.
            if (seen[index]) return member.duplicate();
            seen[index] = true;
            return field->read(member.value());
        }));
        // Missing fields are checked after the walk, so a bad value is reported before them, and
        // the first missing one in field order is named.
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i].required && !seen[i]) return value.missing_field(list[i].name);
        return {};
    }
    if (value.is_array()) {
        const std::size_t given = value.size();
        for (std::size_t i = 0; i < list.size(); ++i) {
            // Example with four fields, the first two required: [a] fails "invalid length 1,
            // expected struct Gap with 4 elements", while [a, b, c] reads three and leaves the
            // fourth at its default.
            if (i < given) {
                TRY(list[i].read(value.element(i)));
            } else if (list[i].required) {
                return value.invalid_length(given, fmt::format("struct {} with {} elements", name, list.size()));
            }
        }
        // Surplus elements are refused only after the listed fields are read, so a bad value among
        // those is reported first.
        if (given > list.size()) return value.too_many_elements(list.size());
        return {};
    }
    return value.invalid_type(fmt::format("struct {}", name));
}

Result<std::size_t> decode_variant(const Value& value, std::span<const std::string_view> names) {
    auto unknown = [&](std::string_view name) { return fmt::format("unknown variant `{}`, expected {}", name, one_of(names)); };
    // The string form: a name outside names gives, for example, "unknown variant `x`, expected `a`
    // or `b`", placed after the string.
    if (value.scalar().is_string()) {
        const auto& name = value.scalar().get_ref<const std::string&>();
        auto found = std::ranges::find(names, name);
        if (found == names.end()) return value.error(unknown(name));
        return static_cast<std::size_t>(found - names.begin());
    }
    if (!value.is_object()) return value.invalid_type("string or map");
    // From a text a repeated key counts twice, so {"a":null,"a":null} is refused here as not a
    // single key.
    if (value.size() != 1) return value.invalid_value("map with a single key");
    std::size_t index = 0;
    TRY(value.each_member([&](const Member& member) -> Result<void> {
        auto found = std::ranges::find(names, member.key());
        if (found == names.end()) return member.key_error(unknown(member.key()));
        // The one key must name a variant and hold null; any other value is "invalid type: ...,
        // expected unit".
        if (!member.value().is_null()) return member.value().invalid_type("unit");
        index = static_cast<std::size_t>(found - names.begin());
        return {};
    }));
    return index;
}

}  // namespace quarn::json
