#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "core/fd.h"
#include "platform/single_instance.h"
#include "platform/single_instance_wire.h"

namespace quarn::platform {

// Serves later launches on `listener` from a thread of its own until the guard is destroyed; the
// guard then removes `socket_path` and releases `lock`.
Result<std::unique_ptr<SingleInstance>> start_listening(core::UniqueFd lock,
                                                        core::UniqueFd listener,
                                                        std::filesystem::path socket_path,
                                                        std::chrono::milliseconds peer_timeout,
                                                        SecondLaunchHandler on_second_launch);

}  // namespace quarn::platform
