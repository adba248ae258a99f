#include "store/utf8_lossy.h"

#include "store/utf8.h"

namespace quarn::local_store {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::size_t sequence_length_for_lead(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

// How many bytes of the ill-formed sequence at the start of text one replacement stands for: the
// lead and every following byte that could still continue it (checked by completing the prefix
// with plain continuation bytes, which every later position accepts).
std::size_t ill_formed_length(std::string_view text) {
    const std::size_t full = sequence_length_for_lead(static_cast<unsigned char>(text[0]));
    std::size_t length = 1;
    while (length < full && length < text.size()) {
        std::string candidate(text.substr(0, length + 1));
        candidate.append(full - length - 1, '\x80');
        if (first_invalid_utf8(candidate)) break;
        ++length;
    }
    return length;
}

}  // namespace

std::string to_utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        auto bad = first_invalid_utf8(bytes);
        if (!bad) {
            text.append(bytes);
            break;
        }
        text.append(bytes.substr(0, *bad));
        text.append(kReplacement);
        bytes.remove_prefix(*bad + ill_formed_length(bytes.substr(*bad)));
    }
    return text;
}

}  // namespace quarn::local_store
