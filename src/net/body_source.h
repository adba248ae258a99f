#pragma once
// A response body read piece by piece, which may also hand over the rest of itself as a span of
// an open file, so a transport can send those bytes with sendfile(2) instead of copying them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/result.h"

namespace quarn::net {

class BodySource {
public:
    struct FileSpan {
        int fd;                 // stays owned by the source
        std::uint64_t offset;
        std::uint64_t length;
    };

    virtual ~BodySource() = default;
    // Fills the front of buffer; 0 once everything was read. An error means the bytes can no
    // longer be had (a file that shrank or failed): the transport aborts the response.
    virtual Result<std::size_t> read(std::span<char> buffer) = 0;
    // The bytes not read yet, when they lie in a file; from then on the source counts as read.
    // None: keep calling read().
    virtual std::optional<FileSpan> take_file_rest() { return std::nullopt; }
};

}  // namespace quarn::net
