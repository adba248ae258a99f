/*
 * Feeds one fuzz input to a provider's frame reader: the first byte modulo 3 chooses the
 * Volcengine, Tencent or DashScope reader. The remaining bytes become the frame, viewed in place
 * without copying. Reader failures are passed back as the result.
 */
#include "live_translation/provider_frame_input.h"

#include <string_view>

#include "live_translation/protocol_dashscope.h"
#include "live_translation/protocol_tencent.h"
#include "live_translation/protocol_volc.h"

namespace quarn::live_translation::fuzzing {

Result<void> read_provider_frame(const std::uint8_t* data, std::size_t size) {
    // An empty input is a success, and it keeps data[0] and size - 1 from being read or computed
    // on zero bytes.
    if (size == 0) return {};
    const std::string_view frame(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (static_cast<Reader>(data[0] % 3)) {
        case Reader::volc: {
            auto response = TRY(decode_volc_response(frame));
            (void)response;
            return {};
        }
        case Reader::tencent: {
            auto response = TRY(read_asr_response(frame));
            (void)response;
            return {};
        }
        case Reader::dashscope: {
            const DashscopeEvent event = read_dashscope_event(frame);
            // The DashScope reader returns an event rather than a Result, so a result event with
            // empty text is turned into a failure here.
            if (event.kind == DashscopeEvent::Kind::result && event.text.empty()) return fail("a result without text");
            return {};
        }
    }
    return {};
}

}  // namespace quarn::live_translation::fuzzing
