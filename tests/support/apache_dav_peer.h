#pragma once
// Apache httpd with mod_dav on 127.0.0.1: two DAV folders, /basic (Basic authentication, user
// "alice") and /digest (Digest, MD5 with qop auth, user "bob"), plainly or over TLS with a
// self-signed certificate. The WebDAV sync's real peer.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/process.h"

namespace quarn::testing {

class ApacheDavPeer {
public:
    static constexpr std::string_view kBasicUser = "alice";
    static constexpr std::string_view kBasicPassword = "alice-pw";
    static constexpr std::string_view kDigestUser = "bob";
    static constexpr std::string_view kDigestPassword = "bob-pw";
    static constexpr std::string_view kDigestRealm = "DAV test";

    // Serves from a private configuration under `work` (made traversable for the workers);
    // none when apache2 is not installed or does not come up.
    static std::unique_ptr<ApacheDavPeer> start(const std::filesystem::path& work, bool tls = false);
    ApacheDavPeer(const ApacheDavPeer&) = delete;
    ApacheDavPeer& operator=(const ApacheDavPeer&) = delete;

    std::uint16_t port() const { return m_port; }
    // "http(s)://127.0.0.1:<port><path>".
    std::string url(std::string_view path) const;
    // Where a DAV folder ("basic" or "digest") keeps its files.
    std::filesystem::path folder(std::string_view name) const { return m_work / "dav" / name; }

private:
    ApacheDavPeer() = default;
    RunningProgram m_process;
    std::filesystem::path m_work;
    std::uint16_t m_port = 0;
    bool m_tls = false;
};

}  // namespace quarn::testing
