/*
 * Checks one fuzz input: a failed decode must carry one of the codec's error texts, and a frame
 * that decodes must survive re-encoding and decoding unchanged.
 */
#include "frame_fuzz_input.h"

#include <array>

#include "feishu/ws.h"

namespace quarn::feishu::ws::fuzzing {

Result<void> check_frame(std::string_view data) {
    auto decoded = decode_frame(data);
    if (!decoded) {
        static constexpr std::array<std::string_view, 5> kTexts = {
            "truncated protobuf varint", "protobuf varint too long", "truncated protobuf field",
            "unsupported protobuf wire type ", "invalid protobuf field number "};
        // Texts are matched by prefix because some of them end with a value from the input.
        for (auto text : kTexts)
            if (decoded.error().starts_with(text)) return {};
        return fail("not a codec text: " + decoded.error());
    }
    auto again = decode_frame(encode_frame(*decoded));
    if (!again) return fail("its own encoding does not decode: " + again.error());
    if (*again != *decoded) return fail("its own encoding decodes to another frame");
    return {};
}

}  // namespace quarn::feishu::ws::fuzzing
