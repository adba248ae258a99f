// libFuzzer entry for the long connection's frame codec (built with -DQUARN_FUZZ=ON).

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "feishu/frame_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto checked = quarn::feishu::ws::fuzzing::check_frame(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!checked) std::abort();
    return 0;
}
