#pragma once
// A scripted fake of the Feishu open platform's REST interface on 127.0.0.1 over TLS (test CA): it
// issues tenant tokens to the apps it knows, insists on one of them in every other request, and
// answers messages, replies, chats and cards as the platform does. A test may replace the answer
// of any endpoint. Every request is recorded.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_server.h"
#include "support/test_ca.h"

namespace quarn::feishu::testing {

using quarn::testing::HttpReply;
using quarn::testing::RecordedRequest;
using FakeJson = nlohmann::json;

class FakeOpenPlatform {
public:
    explicit FakeOpenPlatform(const quarn::testing::TestCa& ca);

    std::string base_url() const;
    void add_app(std::string app_id, std::string secret);
    // The `expire` of token answers; none: the member is left out.
    void set_token_expire(std::optional<FakeJson> expire);
    void set_chats(FakeJson items);
    // Every later request to "<METHOD> <path>" (the path as sent, without its query) is answered so.
    using Answer = std::function<HttpReply(const RecordedRequest&)>;
    void answer(std::string endpoint, Answer answer);
    void answer(std::string endpoint, HttpReply reply);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(const std::string& endpoint) const;
    std::size_t token_fetches() const { return requests_to("POST /open-apis/auth/v3/tenant_access_token/internal").size(); }
    // The token issued last.
    std::string last_token() const;

    static HttpReply json(int status, const FakeJson& body);

private:
    HttpReply route(const RecordedRequest& request);
    HttpReply platform_answer(const std::string& endpoint, const RecordedRequest& request);

    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_apps;  // app id -> secret
    std::set<std::string> m_tokens;
    std::string m_last_token;
    std::optional<FakeJson> m_expire = FakeJson(7200);
    FakeJson m_chats = FakeJson::array();
    std::map<std::string, Answer> m_answers;
    std::uint64_t m_issued = 0;
    quarn::testing::ScriptedHttpServer m_server;
};

}  // namespace quarn::feishu::testing
