#pragma once
// Protocol buffers' wire format, checked before a generated class parses a message, so that a
// broken message is named by what broke (the library only says that parsing failed) and group
// wire types, which no peer of Quarn's uses, are refused.

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "core/result.h"

namespace quarn::core {

// Every key a varint of a field number from 1 to 2^29 - 1 with wire type 0, 1, 2 or 5; every
// varint at most ten bytes; every length inside the message. The length-delimited fields named in
// `nested` hold a message that is checked the same way, one level down. Refusals:
// "truncated protobuf varint", "protobuf varint too long", "truncated protobuf field",
// "unsupported protobuf wire type <n>", "invalid protobuf field number <n>".
Result<void> check_protobuf_wire(std::string_view message, std::initializer_list<std::uint32_t> nested = {});

}  // namespace quarn::core
