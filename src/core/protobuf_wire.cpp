/*
 * Checks that bytes form a well-formed protocol buffers message without decoding any field.
 * WireWalk holds a view of the bytes and a cursor. varint() and take() each move the cursor and
 * fail when the bytes run out. message() reads keys until the cursor reaches the end, skipping
 * each payload by its wire type and walking listed length-delimited fields as messages of their
 * own.
 */
#include "core/protobuf_wire.h"

#include <algorithm>

#include <fmt/format.h>

namespace quarn::core {
namespace {

// The largest field number protocol buffers allow.
constexpr std::uint64_t kMaxFieldNumber = (1u << 29) - 1;

class WireWalk {
public:
    explicit WireWalk(std::string_view bytes) : m_bytes(bytes) {}

    Result<void> message(std::initializer_list<std::uint32_t> nested) {
        while (m_at < m_bytes.size()) {
            const std::uint64_t key = TRY(varint());
            // The low three bits of a key are the wire type and the rest is the field number: a
            // key byte 0x0A is field 1, wire type 2.
            const std::uint64_t field = key >> 3;
            if (field == 0 || field > kMaxFieldNumber) return fail(fmt::format("invalid protobuf field number {}", field));
            switch (key & 7) {
                case 0: TRY(varint()); break;
                case 1: TRY(take(8)); break;
                case 2: {
                    const std::string_view content = TRY(take(TRY(varint())));
                    // The inner walk gets an empty list, so only one level of nesting is checked.
                    if (std::ranges::find(nested, field) != nested.end()) TRY(WireWalk(content).message({}));
                    break;
                }
                case 5: TRY(take(4)); break;
                default: return fail(fmt::format("unsupported protobuf wire type {}", key & 7));
            }
        }
        return {};
    }

private:
    Result<std::uint64_t> varint() {
        std::uint64_t value = 0;
        for (int group = 0; group < 10; ++group) {
            if (m_at >= m_bytes.size()) return fail("truncated protobuf varint");
            const auto byte = static_cast<unsigned char>(m_bytes[m_at++]);
            // Each byte adds seven bits, least significant group first, while its high bit is set:
            // 0x96 0x01 gives 0x16 | 1 << 7 = 150.
            value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * group);
            if ((byte & 0x80) == 0) return value;
        }
        return fail("protobuf varint too long");
    }

    Result<std::string_view> take(std::uint64_t length) {
        // Comparing with the bytes left, instead of adding to m_at, keeps a huge length from
        // wrapping around.
        if (length > m_bytes.size() - m_at) return fail("truncated protobuf field");
        const std::string_view content = m_bytes.substr(m_at, length);
        m_at += length;
        return content;
    }

    std::string_view m_bytes;
    std::size_t m_at = 0;
};

}  // namespace

Result<void> check_protobuf_wire(std::string_view message, std::initializer_list<std::uint32_t> nested) {
    return WireWalk(message).message(nested);
}

}  // namespace quarn::core
