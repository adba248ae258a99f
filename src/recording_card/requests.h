#pragma once
// The commands that reach the connected card through its session: each hands the session one
// command with its own reply and waits for the answer with a time-out of its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async.h"
#include "recording_card/manager.h"

namespace quarn::recording_card {

core::Task<Result<void>> query_card(host::AppHandle app, std::shared_ptr<RecordingCardManager> manager, std::string kind);
core::Task<Result<void>> record_on_card(host::AppHandle app, std::shared_ptr<RecordingCardManager> manager,
                                        std::string action, std::optional<std::string> mode);
core::Task<Result<OrderedJson>> list_card_files(host::AppHandle app, std::shared_ptr<RecordingCardManager> manager);
core::Task<Result<void>> delete_card_file(host::AppHandle app, std::shared_ptr<RecordingCardManager> manager,
                                          std::int64_t sn, std::string name);

struct DownloadRequest {
    std::int64_t sn = 0;
    std::string name;
    std::int64_t size = 0;
    std::int64_t frame_bytes = 80;
    bool auto_delete = false;
};
core::Task<Result<void>> download_card_file(host::AppHandle app, std::shared_ptr<RecordingCardManager> manager,
                                            DownloadRequest request);
core::Task<Result<void>> cancel_card_download(host::AppHandle app, std::shared_ptr<RecordingCardManager> manager);

}  // namespace quarn::recording_card
