#include "shell/argument_decoder.h"

#include <limits>

#include <fmt/format.h>

#include "host/host.h"

namespace quarn::shell {
namespace {

std::string float_text(double value) {
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

// How serde names a JSON value it did not expect.
std::string unexpected(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", float_text(value.get<double>()));
        case Json::value_t::string:
            return fmt::format("string {}", host::to_json_text_lossy(value));
        case Json::value_t::array:
            return "sequence";
        default:
            return "map";
    }
}

using Decoded = Result<ArgValue>;
using Message = std::unexpected<std::string>;

Message type_error(const Json& value, std::string_view expected) { return fail(invalid_type_message(value, expected)); }
Message value_error(const Json& value, std::string_view expected) { return fail(invalid_value_message(value, expected)); }

Decoded decode_text(const Json& value) {
    if (!value.is_string()) return type_error(value, "a string");
    return value.get<std::string>();
}

Decoded decode_bool(const Json& value) {
    if (!value.is_boolean()) return type_error(value, "a boolean");
    return value.get<bool>();
}

// An integer within [min, max]; floats are a type error, integers outside a value error.
template <typename T>
Result<T> decode_int(const Json& value, std::string_view expected) {
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return value_error(value, expected);
        return static_cast<T>(n);
    }
    if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) return value_error(value, expected);
        }
        return static_cast<T>(n);
    }
    return type_error(value, expected);
}

Decoded decode_number(const Json& value) {
    if (!value.is_number()) return type_error(value, "f64");
    return value.get<double>();
}

Decoded decode_text_list(const Json& value) {
    if (!value.is_array()) return type_error(value, "a sequence");
    std::vector<std::string> list;
    list.reserve(value.size());
    for (const auto& item : value) {
        if (!item.is_string()) return type_error(item, "a string");
        list.push_back(item.get<std::string>());
    }
    return list;
}

Decoded decode_bytes(const Json& value) {
    if (!value.is_array()) return type_error(value, "a sequence");
    Bytes bytes;
    bytes.reserve(value.size());
    for (const auto& item : value) bytes.push_back(TRY(decode_int<std::uint8_t>(item, "u8")));
    return bytes;
}

Result<void> decode_record(const Json& value, std::string_view record, const RecordDecoderLookup& records) {
    if (!value.is_object()) return type_error(value, fmt::format("struct {}", record));
    if (const RecordDecoder* decoder = records ? records(record) : nullptr) return (*decoder)(value);
    return {};
}

Decoded decode_channel(const Json& value) {
    if (!value.is_string()) return type_error(value, "a string");
    auto id = host::Channel::parse_reference(value.get_ref<const std::string&>());
    if (!id)
        return fail(fmt::format("invalid channel value `{}`, expected a string in the `__CHANNEL__:ID` format",
                                value.get<std::string>()));
    return ChannelRef{*id};
}

// The value of a member that is present (null included) for a kind that reads the body.
Decoded decode_value(const ParamSpec& param, const Json& value, const RecordDecoderLookup& records) {
    switch (param.kind) {
        case ParamKind::text:
        case ParamKind::text_optional:
            return decode_text(value);
        case ParamKind::boolean:
        case ParamKind::boolean_optional:
            return decode_bool(value);
        case ParamKind::integer:
            return decode_int<std::int64_t>(value, "i64");
        case ParamKind::port:
            return decode_int<std::uint16_t>(value, "u16");
        case ParamKind::number:
        case ParamKind::number_optional:
            return decode_number(value);
        case ParamKind::count_optional:
            return decode_int<std::uint64_t>(value, "u64");
        case ParamKind::json:
        case ParamKind::json_optional:
            return value;
        case ParamKind::text_list:
            return decode_text_list(value);
        case ParamKind::bytes:
            return decode_bytes(value);
        case ParamKind::record:
            TRY(decode_record(value, param.type_name, records));
            return value;
        case ParamKind::record_list:
            if (!value.is_array()) return type_error(value, "a sequence");
            for (const auto& item : value) TRY(decode_record(item, param.type_name, records));
            return value;
        case ParamKind::channel:
            return decode_channel(value);
        default:
            return fail("not a front-end argument");
    }
}

bool is_optional(ParamKind kind) {
    switch (kind) {
        case ParamKind::text_optional:
        case ParamKind::boolean_optional:
        case ParamKind::number_optional:
        case ParamKind::count_optional:
        case ParamKind::json_optional:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string invalid_type_message(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected(value), expected);
}

std::string invalid_value_message(const Json& value, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", unexpected(value), expected);
}

std::string missing_field_message(std::string_view field) { return fmt::format("missing field `{}`", field); }

Result<ArgValue> decode_argument(const CommandSpec& command, const ParamSpec& param, const Body& body,
                                 const RecordDecoderLookup& records) {
    const Json* object = std::get_if<Json>(&body);
    if (!object)
        return fail(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                command.name, param.key));
    const Json* member = nullptr;
    if (object->is_object()) {
        auto found = object->find(param.key);
        if (found != object->end()) member = &*found;
    }
    bool optional = is_optional(param.kind);
    if (!member || (optional && member->is_null())) {
        if (optional) return ArgValue{};
        return fail(fmt::format("command {} missing required key {}", command.name, param.key));
    }
    auto decoded = decode_value(param, *member, records);
    if (!decoded)
        return fail(fmt::format("invalid args `{}` for command `{}`: {}", param.key, command.name, decoded.error()));
    return decoded;
}

}  // namespace quarn::shell
