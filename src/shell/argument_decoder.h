#pragma once
// Decoding one front-end argument of a command from the call's body, with the host's fixed
// failure texts and a JSON decoder message in serde's words.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "shell/command_table.h"

namespace quarn::shell {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// A call's body: a JSON object whose members are the named arguments, or raw bytes.
using Body = std::variant<Json, Bytes>;

struct ChannelRef {
    std::uint32_t id = 0;
};

// None (an optional argument that was absent or null), or the decoded value.
using ArgValue = std::variant<std::monostate, std::string, bool, std::int64_t, std::uint16_t, double, std::uint64_t,
                              Json, std::vector<std::string>, Bytes, ChannelRef>;

// Checks a record's members beyond "it is an object"; fails with the decoder's message.
using RecordDecoder = std::function<Result<void>(const Json& value)>;
using RecordDecoderLookup = std::function<const RecordDecoder*(std::string_view record)>;

// Decodes the front-end argument `param` of `command`; fails with the full text the caller gets.
Result<ArgValue> decode_argument(const CommandSpec& command, const ParamSpec& param, const Body& body,
                                 const RecordDecoderLookup& records);

// The decoder's messages, for record decoders that check members.
std::string invalid_type_message(const Json& value, std::string_view expected);
std::string invalid_value_message(const Json& value, std::string_view expected);
std::string missing_field_message(std::string_view field);

}  // namespace quarn::shell
