// libFuzzer entry for the argument decoder (built with -DQUARN_FUZZ=ON).

#include "shell/fuzz_decode_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)quarn::shell::fuzzing::decode_fuzz_input(data, size);
    return 0;
}
