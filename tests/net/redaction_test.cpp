// What may be shown of URLs and headers: credentials never, everything else as it was.

#include <gtest/gtest.h>

#include "net/redaction.h"

namespace quarn::net {
namespace {

TEST(Redaction, UrlsLoseTheirSecretsAndKeepTheRest) {
    struct Row {
        std::string url, shown;
    };
    for (const Row& row : std::vector<Row>{
             {"https://example.com/a/b?page=2&lang=en#top", "https://example.com/a/b?page=2&lang=en#top"},
             {"https://user:pa55@dav.example.com/remote.php", "https://user:REDACTED@dav.example.com/remote.php"},
             {"https://user@dav.example.com/", "https://user@dav.example.com/"},
             {"wss://asr.example.com/v1?token=abc&model=x", "wss://asr.example.com/v1?token=REDACTED&model=x"},
             {"https://h/x?access_token=a&api_key=b&apikey=c&key=d", "https://h/x?access_token=REDACTED&api_key=REDACTED&apikey=REDACTED&key=REDACTED"},
             {"https://bucket.s3.example.com/o?X-Amz-Credential=AK%2F1&X-Amz-Signature=ff&X-Amz-Date=1",
              "https://bucket.s3.example.com/o?X-Amz-Credential=REDACTED&X-Amz-Signature=REDACTED&X-Amz-Date=1"},
             {"https://h/cb?code=xyz&state=1", "https://h/cb?code=REDACTED&state=1"},
             {"https://h/x?sig=1&signature=2&client_secret=3&password=4&Authorization=5",
              "https://h/x?sig=REDACTED&signature=REDACTED&client_secret=REDACTED&password=REDACTED&Authorization=REDACTED"},
             {"https://h/x#access_token=t&expires=3600", "https://h/x#access_token=REDACTED&expires=3600"},
             {"https://h/x?token", "https://h/x?token"},
             {"https://h/x?a=1;session_id=2", "https://h/x?a=1;session_id=REDACTED"},
             {"not a url ?token=1", "not a url ?token=REDACTED"},
             {"", ""},
         })
        EXPECT_EQ(redact_url(row.url), row.shown) << row.url;
}

TEST(Redaction, CredentialHeadersShowNoValue) {
    struct Row {
        std::string name, value, shown;
    };
    for (const Row& row : std::vector<Row>{{"Authorization", "Bearer abc", "REDACTED"},
                                           {"proxy-authorization", "Basic x", "REDACTED"},
                                           {"Cookie", "a=b", "REDACTED"},
                                           {"Set-Cookie", "a=b", "REDACTED"},
                                           {"X-Api-Key", "k", "REDACTED"},
                                           {"X-Amz-Security-Token", "t", "REDACTED"},
                                           {"X-Tt-Logid", "abc", "abc"},
                                           {"Content-Type", "application/json", "application/json"},
                                           {"Range", "bytes=0-", "bytes=0-"}})
        EXPECT_EQ(redact_header_value(row.name, row.value), row.shown) << row.name;
    EXPECT_EQ(redact_headers({{"Authorization", "Bearer abc"}, {"Accept", "*/*"}}),
              "Authorization: REDACTED, Accept: */*");
}

}  // namespace
}  // namespace quarn::net
