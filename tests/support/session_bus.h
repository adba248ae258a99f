#pragma once
// A private D-Bus session bus for tests, and gnome-keyring's Secret Service on it.

#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "support/process.h"

namespace quarn::testing {

class SessionBus {
public:
    // Starts `dbus-daemon --session` with exactly `env` (none: this process's environment) and
    // waits (bounded) for its address; the error says why it could not.
    static Result<std::unique_ptr<SessionBus>> start(const std::optional<Environment>& env);
    ~SessionBus();  // ends the daemon; services on the bus leave with it
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    const std::string& address() const { return m_address; }

private:
    SessionBus() = default;
    RunningProgram m_daemon;
    std::string m_address;
};

// Starts gnome-keyring's secrets component on the bus named by env's DBUS_SESSION_BUS_ADDRESS,
// with the default "login" collection created and unlocked, so no prompt is ever needed.
Result<void> start_unlocked_keyring(const Environment& env);

}  // namespace quarn::testing
