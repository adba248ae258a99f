// libFuzzer entry for the provider frame readers (built with -DQUARN_FUZZ=ON).

#include "live_translation/provider_frame_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)quarn::live_translation::fuzzing::read_provider_frame(data, size);
    return 0;
}
