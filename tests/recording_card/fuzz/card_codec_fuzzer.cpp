// libFuzzer entry for the card's codec (built with -DQUARN_FUZZ=ON).

#include <cstdio>
#include <cstdlib>

#include "recording_card/card_codec_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto read = quarn::recording_card::fuzzing::read_card_input(data, size);
    if (!read) {
        std::fprintf(stderr, "%s\n", read.error().c_str());
        std::abort();
    }
    return 0;
}
