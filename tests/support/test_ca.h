#pragma once
// A certificate authority made at test time with OpenSSL, and the server certificates it signs,
// so TLS is tested for real: accepted with the test CA, refused for an unknown CA or a wrong name.

#include <string>
#include <string_view>
#include <vector>

namespace quarn::testing {

// A certificate and its private key, both PEM.
struct TlsIdentity {
    std::string certificate_pem;
    std::string private_key_pem;
};

class TestCa {
public:
    // A new CA (P-256 key, valid from an hour ago for a day).
    static TestCa create(std::string_view common_name = "Quarn Test CA");

    const std::string& certificate_pem() const { return m_ca.certificate_pem; }
    // A server certificate for these names: IP addresses ("127.0.0.1") and DNS names ("localhost").
    TlsIdentity issue(const std::vector<std::string>& names) const;
    TlsIdentity issue_for_loopback() const { return issue({"127.0.0.1", "localhost"}); }

private:
    explicit TestCa(TlsIdentity ca) : m_ca(std::move(ca)) {}
    TlsIdentity m_ca;
};

// A certificate that is its own issuer, for these names.
TlsIdentity self_signed_identity(const std::vector<std::string>& names);

}  // namespace quarn::testing
