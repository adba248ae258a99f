#pragma once
// The signed upload as a coroutine on the runtime. Pulls in Asio (core/async.h).

#include <chrono>
#include <optional>
#include <string>

#include "core/async.h"
#include "sync_upload/sync_upload.h"

namespace quarn::sync_upload {

struct UploadOptions {
    // The service never answering must not hold the upload for ever; a large file over a slow
    // line may take long, so the limit is on silence, not on the whole transfer.
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds stall_timeout{60'000};  // no byte moving either way
    std::optional<std::string> extra_ca_pem;          // tests: their own authority
    // The current time, for the Date header and the signature.
    std::chrono::system_clock::time_point (*now)() = [] { return std::chrono::system_clock::now(); };
};

// Finds the record's audio, signs and sends it; the number of bytes sent.
core::Task<Result<std::uint64_t>> put_signed_file(const platform::Paths& paths, SignedOssPut put,
                                                  UploadOptions options = {});

}  // namespace quarn::sync_upload
