// The service's hosts and the check that every URL the front end hands in must pass.

#include "net/url.h"
#include "workbuddy/operations.h"

namespace quarn::workbuddy {
namespace {

// Below the domain at any depth, never the domain itself.
bool is_subdomain(std::string_view host, std::string_view domain) {
    return !domain.empty() && host.size() > domain.size() + 1 && host.ends_with(domain) &&
           host[host.size() - domain.size() - 1] == '.';
}

bool is_trusted_host(const ServiceHosts& hosts, std::string_view host) {
    return (!hosts.web_host.empty() && host == hosts.web_host) || is_subdomain(host, hosts.service_domain) ||
           is_subdomain(host, hosts.agent_domain) || is_subdomain(host, hosts.sandbox_domain);
}

}  // namespace

const ServiceHosts& built_in_hosts() {
    static const ServiceHosts hosts{QUARN_WORKBUDDY_WEB_HOST, QUARN_WORKBUDDY_SERVICE_DOMAIN,
                                    QUARN_WORKBUDDY_AGENT_DOMAIN, QUARN_WORKBUDDY_SANDBOX_DOMAIN};
    return hosts;
}

Result<std::string> check_trusted_url(const ServiceHosts& hosts, std::string_view url) {
    auto parts = net::parse_url(url);
    if (!parts) return fail(std::string(kInvalidUrl));
    const bool trusted = parts->scheme == "https" && is_trusted_host(hosts, parts->host) && !parts->has_user &&
                         !parts->has_password && parts->port.value_or(443) == 443;
    if (!trusted) return fail(std::string(kUntrustedUrl));
    return std::move(parts->url);
}

}  // namespace quarn::workbuddy
