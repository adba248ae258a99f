#pragma once
// Decoding one front-end argument of a command from the call's body, with the host's fixed
// failure texts around the strict JSON reader's message (core/json.h).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/result.h"
#include "host/host.h"
#include "shell/command_table.h"

namespace quarn::shell {

// Answers and payloads keep their members' order (host::Json); arguments are values read from
// outside (json::Json).
using Json = host::Json;
using Bytes = std::vector<std::uint8_t>;

// A call's body: a JSON object whose members are the named arguments, or raw bytes. An argument
// that is an array of bytes may arrive as one binary value (json::ParseOptions; in a text of the
// arguments object alone its members' arrays open at depth kArgumentByteArrayDepth); every kind of
// argument reads it as the array it was.
using Body = std::variant<json::Json, Bytes>;
inline constexpr std::size_t kArgumentByteArrayDepth = 2;

struct ChannelRef {
    std::uint32_t id = 0;
};

// None (an optional argument that was absent or null), or the decoded value.
using ArgValue = std::variant<std::monostate, std::string, bool, std::int64_t, std::uint16_t, double, std::uint64_t,
                              json::Json, std::vector<std::string>, Bytes, ChannelRef>;

// Checks a record argument (its object or array form, core/json.h's decode_struct); fails with
// the reader's message. Records without one need only be an object or an array.
using RecordDecoder = std::function<Result<void>(const json::Json& value)>;
using RecordDecoderLookup = std::function<const RecordDecoder*(std::string_view record)>;

// Decodes the front-end argument `param` of `command`; fails with the full text the caller gets.
Result<ArgValue> decode_argument(const CommandSpec& command, const ParamSpec& param, const Body& body,
                                 const RecordDecoderLookup& records);

}  // namespace quarn::shell
