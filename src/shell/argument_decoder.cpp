/*
 * Turns one named member of a front-end call's JSON body into a typed ArgValue according to the
 * parameter's kind. decode_argument finds the member and turns an absent or null optional
 * parameter into an empty value. decode_value then picks the target type. Records are only
 * checked, by a registered decoder or by their shape, and are passed on as the original JSON. Each
 * failure is reworded to name the key and the command.
 */
#include "shell/argument_decoder.h"

#include <fmt/format.h>

#include "core/json.h"
#include "host/host.h"

namespace quarn::shell {
namespace {

using Decoded = Result<ArgValue>;

template <typename T>
Decoded argument(const json::Value& value) {
    T decoded = TRY(json::decode_as<T>(value));
    return ArgValue(std::in_place_type<T>, std::move(decoded));
}

Result<void> decode_record(const json::Value& value, std::string_view record, const RecordDecoderLookup& records) {
    // A registered decoder for the record decides alone; without one, only an object or an array
    // is accepted.
    if (const RecordDecoder* decoder = records ? records(record) : nullptr) return (*decoder)(value.scalar());
    // A record of a module not built yet: its object form or the array of its field values.
    if (!value.is_object() && !value.is_array()) return value.invalid_type(fmt::format("struct {}", record));
    return {};
}

Decoded decode_channel(const json::Value& value) {
    auto text = TRY(json::decode_as<std::string>(value));
    auto id = host::Channel::parse_reference(text);
    if (!id) return fail(fmt::format("invalid channel value `{}`, expected a string in the `__CHANNEL__:ID` format", text));
    return ChannelRef{*id};
}

// A byte array that the reader kept compact, as the array of numbers it was written as.
json::Json spelled_out(const json::Json::binary_t& bytes) {
    json::Json items = json::Json::array();
    for (std::uint8_t byte : bytes) items.push_back(byte);
    return items;
}

// The value of a member that is present (null included) for a kind that reads the body.
Decoded decode_value(const ParamSpec& param, const json::Json& member, const RecordDecoderLookup& records) {
    // A compact binary value is taken as is for bytes. For any other kind it is rebuilt as an
    // array of numbers and decoded again, so it fails or passes as that array would.
    if (member.is_binary()) {
        const auto& bytes = member.get_binary();
        if (param.kind == ParamKind::bytes) return ArgValue(std::in_place_type<Bytes>, bytes.begin(), bytes.end());
        return decode_value(param, spelled_out(bytes), records);
    }
    const json::Value value(member);
    switch (param.kind) {
        case ParamKind::text:
        case ParamKind::text_optional:
            return argument<std::string>(value);
        case ParamKind::boolean:
        case ParamKind::boolean_optional:
            return argument<bool>(value);
        case ParamKind::integer:
            return argument<std::int64_t>(value);
        case ParamKind::port:
            return argument<std::uint16_t>(value);
        case ParamKind::number:
        case ParamKind::number_optional:
            return argument<double>(value);
        case ParamKind::count_optional:
            return argument<std::uint64_t>(value);
        case ParamKind::json:
        case ParamKind::json_optional:
            // JSON kinds take the member unchanged, null included.
            return member;
        case ParamKind::text_list:
            return argument<std::vector<std::string>>(value);
        case ParamKind::bytes:
            return argument<Bytes>(value);
        case ParamKind::record:
            TRY(decode_record(value, param.type_name, records));
            // The record is only checked; the argument is the original JSON.
            return member;
        case ParamKind::record_list:
            if (!value.is_array()) return value.invalid_type("a sequence");
            for (std::size_t i = 0; i < value.size(); ++i) TRY(decode_record(value.element(i), param.type_name, records));
            return member;
        case ParamKind::channel:
            return decode_channel(value);
        default:
            // Any kind not listed here cannot come from the front end and fails.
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

Result<ArgValue> decode_argument(const CommandSpec& command, const ParamSpec& param, const Body& body,
                                 const RecordDecoderLookup& records) {
    const json::Json* object = std::get_if<json::Json>(&body);
    // A bytes payload carries no keyed members, so no parameter can be read from it.
    if (!object)
        return fail(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                command.name, param.key));
    const json::Json* member = nullptr;
    // A body that is not an object is treated as having no members, so required parameters fail as
    // missing.
    if (object->is_object()) {
        auto found = object->find(param.key);
        if (found != object->end()) member = &*found;
    }
    bool optional = is_optional(param.kind);
    // Null counts as absent only for optional kinds. For a required parameter, a present null goes
    // on to decode_value, which decides whether it is valid.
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
