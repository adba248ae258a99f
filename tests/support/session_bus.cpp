/*
 * Starts private D-Bus and keyring daemons for tests. SessionBus launches dbus-daemon and takes
 * the first line it prints as the bus address. PrivateKeyring builds an environment under the
 * given folder and starts a bus with it. It then adds that bus's address to the environment and
 * starts an unlocked gnome-keyring there.
 */
#include "support/session_bus.h"

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;

}  // namespace

Result<std::unique_ptr<SessionBus>> SessionBus::start(const std::optional<Environment>& env) {
    if (!program_on_path("dbus-daemon")) return fail("dbus-daemon is not installed");
    std::unique_ptr<SessionBus> bus(new SessionBus());
    // --print-address=1 writes the address to standard output, where start reads it as the first
    // line within ten seconds.
    auto address = bus->m_daemon.start({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, env, 10s);
    if (!address || address->empty()) return fail("dbus-daemon --session did not print an address");
    bus->m_address = *address;
    return bus;
}

SessionBus::~SessionBus() { m_daemon.stop(); }

Result<void> start_unlocked_keyring(const Environment& env) {
    if (!program_on_path("gnome-keyring-daemon")) return fail("gnome-keyring-daemon is not installed");
    // --unlock reads the password on standard input and makes the "login" collection the default.
    if (run_program({"gnome-keyring-daemon", "--unlock", "--components=secrets"}, env, "test-keyring-password", 20s)
            .exit_code != 0)
        return fail("gnome-keyring-daemon --unlock failed");
    if (run_program({"gnome-keyring-daemon", "--start", "--components=secrets"}, env, "", 20s).exit_code != 0)
        return fail("gnome-keyring-daemon --start failed");
    return {};
}

Result<std::unique_ptr<PrivateKeyring>> PrivateKeyring::start(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::unique_ptr<PrivateKeyring> keyring(new PrivateKeyring());
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    keyring->m_env = {{"PATH", "/usr/bin:/bin"}, {"HOME", (dir / "home").string()},
                      {"XDG_RUNTIME_DIR", (dir / "run").string()}};
    // The bus comes first because the keyring finds it through DBUS_SESSION_BUS_ADDRESS, which is
    // known only once the bus has printed its address. On an early TRY return, the partly built
    // keyring is released, ending any bus already started.
    keyring->m_bus = TRY(SessionBus::start(keyring->m_env));
    keyring->m_env["DBUS_SESSION_BUS_ADDRESS"] = keyring->m_bus->address();
    TRY(start_unlocked_keyring(keyring->m_env));
    return keyring;
}

}  // namespace quarn::testing
