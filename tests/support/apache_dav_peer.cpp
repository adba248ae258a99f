/*
 * Starts a private apache2 process that serves two WebDAV folders on a free loopback port. start
 * gives no peer when apache2 or htpasswd is absent. Otherwise it prepares the folders and their
 * ownership, writes the Basic and Digest password files, an optional certificate and the
 * configuration, then launches the server in the foreground. The configuration refers to ${ROOT}
 * and ${PORT}, which the launch defines on the command line, and start returns only once the port
 * is listening.
 */
#include "support/apache_dav_peer.h"

#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "support/free_port.h"
#include "support/http_server.h"
#include "support/test_ca.h"

namespace quarn::testing {
namespace {

namespace fs = std::filesystem;
constexpr const char* kApache = "/usr/sbin/apache2";
constexpr const char* kModules = "/usr/lib/apache2/modules";

void write_file(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Only root can chown, and the result is ignored.
void give_to_workers(const fs::path& path) {
    // As root the workers run as www-data: they must own what they write.
    if (::geteuid() == 0) (void)::chown(path.c_str(), 33, 33);
}

void write_config(const fs::path& work, bool tls) {
    // The doubled braces are fmt escapes that leave a literal ${ROOT} or ${PORT}. Text appended
    // later is not formatted, so it uses single braces.
    std::string config = fmt::format(
        "ServerRoot \"${{ROOT}}\"\nListen 127.0.0.1:${{PORT}}\nPidFile \"${{ROOT}}/httpd.pid\"\n"
        "DefaultRuntimeDir \"${{ROOT}}/run\"\nErrorLog \"${{ROOT}}/error.log\"\nLogLevel warn\n"
        "ServerName 127.0.0.1\n{}",
        ::geteuid() == 0 ? "User www-data\nGroup www-data\n" : "");
    // Each module loads from mod_<name>.so in kModules.
    for (const char* module : {"mpm_event", "authn_core", "authz_core", "authn_file", "authz_user", "auth_basic",
                               "auth_digest", "alias", "dav", "dav_fs"})
        config += fmt::format("LoadModule {}_module {}/mod_{}.so\n", module, kModules, module);
    if (tls) {
        config += fmt::format("LoadModule ssl_module {}/mod_ssl.so\n", kModules);
        config += "SSLEngine on\nSSLCertificateFile \"${ROOT}/server.pem\"\nSSLCertificateKeyFile \"${ROOT}/server.key\"\n";
    }
    // Everything from / down is denied. Only the two aliased folders are served, and each requires
    // a user from its own password file.
    config +=
        "DavLockDB \"${ROOT}/lock/DavLock\"\n"
        "<Directory />\n  Require all denied\n</Directory>\n"
        "Alias /basic \"${ROOT}/dav/basic\"\n"
        "<Directory \"${ROOT}/dav/basic\">\n  Dav On\n  AuthType Basic\n  AuthName \"DAV test\"\n"
        "  AuthUserFile \"${ROOT}/users.htpasswd\"\n  Require valid-user\n</Directory>\n"
        "Alias /digest \"${ROOT}/dav/digest\"\n"
        "<Directory \"${ROOT}/dav/digest\">\n  Dav On\n  AuthType Digest\n  AuthName \"DAV test\"\n"
        "  AuthDigestDomain /digest/\n  AuthUserFile \"${ROOT}/users.htdigest\"\n  Require valid-user\n</Directory>\n";
    write_file(work / "httpd.conf", config);
}

}  // namespace

std::unique_ptr<ApacheDavPeer> ApacheDavPeer::start(const fs::path& work, bool tls) {
    if (!fs::exists(kApache) || !fs::exists("/usr/bin/htpasswd")) return nullptr;
    std::unique_ptr<ApacheDavPeer> peer(new ApacheDavPeer());
    peer->m_work = work;
    peer->m_tls = tls;
    peer->m_port = free_port();
    if (peer->m_port == 0) return nullptr;
    for (const char* sub : {"run", "lock", "dav/basic", "dav/digest"}) fs::create_directories(work / sub);
    for (const char* sub : {"lock", "dav/basic", "dav/digest"}) give_to_workers(work / sub);
    // work and dav get read and search rights for others, so workers running as another user can
    // reach the DAV folders.
    fs::permissions(work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(work / "dav", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    // -c creates the file, -b takes the password from the arguments and -B hashes with bcrypt. A
    // nonzero exit gives no peer.
    if (run_program({"/usr/bin/htpasswd", "-b", "-c", "-B", (work / "users.htpasswd").string(),
                     std::string(kBasicUser), std::string(kBasicPassword)},
                    Environment{{"PATH", "/usr/bin:/bin"}}, "", std::chrono::seconds(20))
            .exit_code != 0)
        return nullptr;
    // Digest entries hold user:realm followed by the MD5 of "user:realm:password", so the realm
    // written here has to match AuthName in the configuration.
    write_file(work / "users.htdigest",
               fmt::format("{}:{}:{}\n", kDigestUser, kDigestRealm,
                           md5_hex(fmt::format("{}:{}:{}", kDigestUser, kDigestRealm, kDigestPassword))));
    if (tls) {
        TlsIdentity identity = self_signed_identity({"127.0.0.1", "localhost"});
        write_file(work / "server.pem", identity.certificate_pem);
        write_file(work / "server.key", identity.private_key_pem);
    }
    write_config(work, tls);
    // FOREGROUND keeps httpd in the started process, and the Define arguments fill the ${ROOT} and
    // ${PORT} references.
    peer->m_process.start({kApache, "-f", (work / "httpd.conf").string(), "-C", "Define ROOT " + work.string(), "-C",
                           fmt::format("Define PORT {}", peer->m_port), "-D", "FOREGROUND"},
                          std::nullopt, std::chrono::milliseconds(0));
    if (!peer->m_process.wait_listening(peer->m_port, std::chrono::seconds(10))) return nullptr;
    return peer;
}

std::string ApacheDavPeer::url(std::string_view path) const {
    // path is appended as given, so a path such as "/basic/" yields that folder's URL.
    return fmt::format("{}://127.0.0.1:{}{}", m_tls ? "https" : "http", m_port, path);
}

}  // namespace quarn::testing
