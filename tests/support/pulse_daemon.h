#pragma once
// A private PulseAudio daemon for tests that need a real sound server: the stereo sink "speakers"
// (the default output; its monitor is the system loopback), the mono sink "micbus" and the source
// "mic" (the default input) that hears whatever plays into "micbus". In quarn_test_support.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "support/process.h"

namespace quarn::testing {

class PulseDaemon {
public:
    // Starts the daemon and waits (bounded) until it answers; the error says why it could not.
    static Result<std::unique_ptr<PulseDaemon>> start();
    ~PulseDaemon();
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    const std::filesystem::path& dir() const { return m_dir; }
    // The environment of a command-line client of this daemon.
    const Environment& client_env() const { return m_client_env; }
    // Points libpulse clients that this process creates from now on at the daemon.
    void use_in_this_process() const;

    // Runs pactl with these arguments (bounded); its exit code and output.
    Finished pactl(const std::vector<std::string>& args) const;
    // Stops the daemon where it stands (a server that no longer answers) or lets it go on.
    void freeze(bool frozen) const;
    // Starts a program as a client of the daemon; it is stopped when the handle goes.
    std::unique_ptr<RunningProgram> launch(const std::vector<std::string>& argv) const;

private:
    PulseDaemon() = default;

    std::filesystem::path m_dir;
    Environment m_client_env;
    RunningProgram m_daemon;
};

// Speech from espeak-ng as a WAV file in dir; an error when espeak-ng failed.
Result<std::filesystem::path> make_speech_wav(const std::filesystem::path& dir, const std::string& text);

}  // namespace quarn::testing
