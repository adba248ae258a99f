#pragma once
// One Quarn per user session. The first launch takes an flock on <name>.lock and listens on the
// Unix socket <name>.sock beside it; a later launch sends its arguments and working folder there
// as one JSON line, waits for the acknowledgement and ends. A socket left by a crashed instance is
// stale exactly when the lock is free, and is replaced.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/paths.h"

namespace quarn::platform {

struct LaunchRequest {
    std::vector<std::string> args;
    std::string cwd;
};

// This process's arguments and working folder (empty when it cannot be read).
LaunchRequest current_launch(int argc, char** argv);

// Called on the listener thread for each later launch. It should post work to the main loop rather
// than wait on it: the guard's destructor waits for this thread.
using SecondLaunchHandler = std::function<void(LaunchRequest)>;

struct SingleInstanceOptions {
    std::filesystem::path dir;  // created when missing
    std::string name = kAppIdentifier;
    // A connected peer that has not sent its whole message by then is dropped.
    std::chrono::milliseconds peer_timeout{2000};
    // How long a later launch tries to reach the first one and waits for its answer.
    std::chrono::milliseconds answer_timeout{5000};
};

// $XDG_RUNTIME_DIR when it names an absolute folder, else the application's data folder.
Result<std::filesystem::path> single_instance_dir(const Paths& paths);

// Held by the first instance: the lock, the socket and the listener thread.
class SingleInstance {
public:
    struct State;
    explicit SingleInstance(std::unique_ptr<State> state);
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    // Stops listening, removes the socket and releases the lock, in that order.
    ~SingleInstance();

    const std::filesystem::path& socket_path() const;

private:
    std::unique_ptr<State> m_state;
};

// The guard when this process is the first instance; null when the running instance acknowledged
// `self`, after which the caller exits with code 0.
Result<std::unique_ptr<SingleInstance>> claim_single_instance(const SingleInstanceOptions& options,
                                                              const LaunchRequest& self,
                                                              SecondLaunchHandler on_second_launch);

}  // namespace quarn::platform
