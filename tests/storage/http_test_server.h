#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the attachment tests: one connection at a time,
// canned replies by path, and replies that never finish (stalled servers).

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarn::storage::testing {

struct Reply {
    std::string raw;     // bytes written as they are
    bool hold = false;   // keep the connection open afterwards, sending nothing more

    static Reply status(int code, std::string_view reason, std::string_view body,
                        std::string_view content_type = "application/octet-stream");
    static Reply ok(std::string_view body) { return status(200, "OK", body); }
    static Reply redirect(std::string_view location);
    // Body without a length: chunked.
    static Reply chunked(std::string_view body);
    // Nothing at all: the request is read and never answered.
    static Reply stall() { return Reply{"", true}; }
    // Headers announcing `length` bytes, then silence.
    static Reply headers_then_stall(std::size_t length);
};

class HttpTestServer {
public:
    using Route = std::function<Reply(const std::string& path)>;
    explicit HttpTestServer(Route route);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    std::string url(std::string_view path) const;
    int requests() const { return m_requests.load(); }

private:
    void serve();

    Route m_route;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::vector<int> m_held;
    std::thread m_thread;
};

}  // namespace quarn::storage::testing
