#pragma once
// A scripted notes service for the inspiration cloud on 127.0.0.1: records with versions (a
// PATCH or DELETE with a stale baseVersion answers 409 with the current record), a change feed
// the test fills and reads in pages, and media prepare, upload and finalize. A test may answer any
// request itself first (`intercept`), for 401s, failures, hangs and hostile answers.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_server.h"

namespace quarn::testing {

class FakeCloud {
public:
    FakeCloud();
    ~FakeCloud();

    std::string base() const;  // "http://127.0.0.1:<port>"
    ScriptedHttpServer& server() { return *m_server; }

    // The service's record of an id, with its version; none when absent.
    std::optional<nlohmann::json> record(const std::string& id) const;
    void put_record(nlohmann::json record);  // as a change made elsewhere (no feed entry)
    // Appends a change to the feed.
    void add_change(nlohmann::json change);
    void set_page_size(std::size_t size);
    // Answers a request before the service does, when it returns a reply.
    void intercept(std::function<std::optional<HttpReply>(const RecordedRequest&)> route);
    // Uploaded media bytes by media id, in upload order.
    std::vector<std::pair<std::string, std::string>> uploads() const;
    // Requests whose path begins with prefix.
    std::vector<RecordedRequest> requests(std::string_view prefix = "/") const;

private:
    HttpReply answer(const RecordedRequest& request);

    mutable std::mutex m_mutex;
    std::map<std::string, nlohmann::json> m_records;
    std::vector<nlohmann::json> m_feed;
    std::size_t m_page_size = 50;
    std::size_t m_next_media = 1;
    std::vector<std::pair<std::string, std::string>> m_uploads;
    std::function<std::optional<HttpReply>(const RecordedRequest&)> m_intercept;
    std::unique_ptr<ScriptedHttpServer> m_server;
};

}  // namespace quarn::testing
