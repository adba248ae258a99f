#pragma once
// The connection supervisor: every 5 s it clears a link whose session has ended (and says so),
// and while no card is connected it finds the saved card by its advertised name and connects it
// again, when the settings allow it. It goes on supervising after a reconnection, for the life of
// the process.

#include <memory>

#include "core/async.h"
#include "recording_card/manager.h"

namespace quarn::recording_card {

// Started once by the setup hook, after the manager is managed.
void spawn_connection_supervisor(const host::AppHandle& app);

core::Task<void> connection_supervisor(host::AppHandle app, std::shared_ptr<RecordingCardManager> manager,
                                       std::shared_ptr<void> running);

core::Task<Result<void>> reconnect_saved_device(host::AppHandle app, std::shared_ptr<RecordingCardManager> manager,
                                                SavedDevice saved, std::string manufacturer_code);

}  // namespace quarn::recording_card
