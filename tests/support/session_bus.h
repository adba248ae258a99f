#pragma once
// A private D-Bus session bus for tests, and gnome-keyring's Secret Service on it.

#include <filesystem>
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

// A private session bus with an unlocked keyring on it, its home and runtime folders under `dir`
// (created): for tests of programs that keep secrets. The keyring leaves with its bus.
class PrivateKeyring {
public:
    static Result<std::unique_ptr<PrivateKeyring>> start(const std::filesystem::path& dir);
    // PATH, HOME, XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS of the keyring's session.
    const Environment& env() const { return m_env; }
    const std::string& bus_address() const { return m_bus->address(); }

private:
    PrivateKeyring() = default;
    Environment m_env;
    std::unique_ptr<SessionBus> m_bus;
};

}  // namespace quarn::testing
