// Which URLs the module requests: the service's own HTTPS hosts, nothing else.

#include <gtest/gtest.h>

#include "workbuddy_app.h"

namespace quarn::workbuddy::testing {
namespace {

TEST(TrustedUrl, OnlyTheServicesOwnHttpsHostsPass) {
    constexpr std::string_view invalid = "invalid WorkBuddy URL";
    constexpr std::string_view untrusted = "untrusted WorkBuddy cloud URL";
    struct Row {
        std::string url;
        std::string_view error;  // empty: trusted
    } rows[] = {
        {"https://app.workbuddy.test/acp", {}},
        {"https://app.workbuddy.test:443/acp?x=1", {}},
        {"https://x.workbuddy.test/", {}},
        {"https://a.b.c.workbuddy.test/deep", {}},
        {"https://run-1.agents.test/events", {}},
        {"https://box.sandbox.test/file.png", {}},
        {"https://APP.WorkBuddy.TEST/acp", {}},  // hosts are compared in lower case
        {"https://@app.workbuddy.test/", {}},     // an empty user name is none
        {"http://app.workbuddy.test/acp", untrusted},
        {"wss://app.workbuddy.test/acp", untrusted},
        {"https://app.workbuddy.test:8443/acp", untrusted},
        {"https://app.workbuddy.test:80/acp", untrusted},
        {"https://user@app.workbuddy.test/", untrusted},
        {"https://user:secret@app.workbuddy.test/", untrusted},
        {"https://:secret@app.workbuddy.test/", untrusted},
        {"https://workbuddy.test/", untrusted},  // a domain itself is not trusted
        {"https://agents.test/", untrusted},
        {"https://sandbox.test/", untrusted},
        {"https://evilworkbuddy.test/", untrusted},
        {"https://app.workbuddy.test.evil.example/", untrusted},
        {"https://evil.example/?to=app.workbuddy.test", untrusted},
        {"https://app.workbuddy.test@evil.example/", untrusted},
        {"https://127.0.0.1/", untrusted},
        {"https://[::1]/", untrusted},
        {"https://workbuddy.test./", untrusted},
        {"not a url", invalid},
        {"app.workbuddy.test/acp", invalid},
        {"/acp", invalid},
        {"", invalid},
        {"https://", invalid},
    };
    for (const Row& row : rows) {
        auto checked = check_trusted_url(kHosts, row.url);
        if (row.error.empty()) {
            EXPECT_TRUE(checked) << row.url << ": " << checked.error();
        } else {
            ASSERT_FALSE(checked) << row.url << " passed as " << *checked;
            EXPECT_EQ(checked.error(), row.error) << row.url;
        }
    }
    // The URL comes back as the clients will request it.
    EXPECT_EQ(check_trusted_url(kHosts, "https://app.workbuddy.test").value_or(""), "https://app.workbuddy.test/");
}

TEST(TrustedUrl, TheBuiltInWebHostLiesInTheServicesDomain) {
    const ServiceHosts& hosts = built_in_hosts();
    EXPECT_TRUE(hosts.web_host.ends_with("." + hosts.service_domain)) << hosts.web_host;
    EXPECT_TRUE(check_trusted_url(hosts, "https://" + hosts.web_host + "/openapi/v2/x"));
    EXPECT_FALSE(check_trusted_url(hosts, "https://" + hosts.service_domain + "/"));
}

}  // namespace
}  // namespace quarn::workbuddy::testing
