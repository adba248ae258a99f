/*
 * Runs a scripted notes service: every request the server records goes to answer, which first
 * offers it to the test's intercept route and then handles the sync feed, media uploads and
 * versioned inspiration records. The records, feed, uploads and route live under m_mutex, which
 * the setters take too. answer copies the route out under the lock and calls it unlocked.
 */
#include "support/fake_cloud.h"

#include "core/text.h"

namespace quarn::testing {
namespace {

using nlohmann::json;

HttpReply json_reply(int status, const json& body) {
    HttpReply reply = HttpReply::ok(body.dump(), "application/json");
    reply.status = status;
    return reply;
}

// Finds the first "key=" in the target and percent-decodes up to the next '&' or the end. For
// example, "/v1/sync?cursor=c50&x=1" gives "c50", and a target without the key gives an empty
// string.
std::string query_value(const std::string& target, std::string_view key) {
    const auto at = target.find(std::string(key) + "=");
    if (at == std::string::npos) return {};
    const auto start = at + key.size() + 1;
    return core::percent_decode(target.substr(start, target.find('&', start) - start));
}

}  // namespace

FakeCloud::FakeCloud()
    : m_server(std::make_unique<ScriptedHttpServer>([this](const RecordedRequest& request) { return answer(request); })) {}

// Resetting m_server in the body stops the server before any other member is destroyed, so answer
// never runs on torn-down records.
FakeCloud::~FakeCloud() { m_server.reset(); }

std::string FakeCloud::base() const {
    std::string url = m_server->url("/");
    // url("/") ends in a slash, and dropping it lets callers append paths that begin with "/".
    url.pop_back();
    return url;
}

std::optional<json> FakeCloud::record(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    auto found = m_records.find(id);
    if (found == m_records.end()) return std::nullopt;
    return found->second;
}

void FakeCloud::put_record(json record) {
    std::lock_guard lock(m_mutex);
    // The record needs a string id, which becomes its key in the map.
    const std::string id = record["id"];
    m_records[id] = std::move(record);
}

void FakeCloud::add_change(json change) {
    std::lock_guard lock(m_mutex);
    m_feed.push_back(std::move(change));
}

void FakeCloud::set_page_size(std::size_t size) {
    std::lock_guard lock(m_mutex);
    m_page_size = size;
}

void FakeCloud::intercept(std::function<std::optional<HttpReply>(const RecordedRequest&)> route) {
    std::lock_guard lock(m_mutex);
    m_intercept = std::move(route);
}

std::vector<std::pair<std::string, std::string>> FakeCloud::uploads() const {
    std::lock_guard lock(m_mutex);
    return m_uploads;
}

std::vector<RecordedRequest> FakeCloud::requests(std::string_view prefix) const {
    std::vector<RecordedRequest> found;
    for (auto& request : m_server->requests())
        if (request.path().starts_with(prefix)) found.push_back(std::move(request));
    return found;
}

HttpReply FakeCloud::answer(const RecordedRequest& request) {
    // The route is copied under the lock and called outside it, so a route may call put_record or
    // other locking methods without deadlocking.
    std::function<std::optional<HttpReply>(const RecordedRequest&)> intercept;
    {
        std::lock_guard lock(m_mutex);
        intercept = m_intercept;
    }
    if (intercept)
        if (auto reply = intercept(request)) return *reply;
    std::lock_guard lock(m_mutex);
    const std::string path = request.path();
    // An unparsable body becomes a discarded value instead of throwing, and an empty body is null.
    const json body = request.body.empty() ? json() : json::parse(request.body, nullptr, false);
    constexpr std::string_view notes = "/v1/inspirations";
    if (request.method == "GET" && path == "/v1/sync") {
        const std::string cursor = query_value(request.target, "cursor");
        // Cursors are "c" followed by a feed index. With 120 changes and a page size of 50, no
        // cursor gives changes 0 to 50 and "c50", then 50 to 100 and "c100", then 100 to 120 with
        // "c120" and hasMore false.
        const std::size_t from = cursor.empty() ? 0 : std::stoul(cursor.substr(1));
        const std::size_t to = std::min(m_feed.size(), from + m_page_size);
        json changes = json::array();
        for (std::size_t i = from; i < to; ++i) changes.push_back(m_feed[i]);
        return json_reply(200, {{"changes", changes}, {"nextCursor", "c" + std::to_string(to)}, {"hasMore", to < m_feed.size()}});
    }
    if (request.method == "PUT" && path.starts_with("/upload/")) {
        // The media id is the path after the eight characters of "/upload/".
        m_uploads.emplace_back(path.substr(8), request.body);
        return json_reply(200, json::object());
    }
    if (!path.starts_with(notes)) return json_reply(404, {{"error", {{"code", "not_found"}}}});
    std::string rest = path.substr(notes.size());
    // A create stores the body at version 1 and replaces any record with the same id.
    if (request.method == "POST" && rest.empty()) {
        json record = body;
        record["version"] = 1;
        m_records[record["id"].get<std::string>()] = record;
        return json_reply(201, {{"version", 1}});
    }
    // Drops the slash after the prefix. The id is percent-decoded, and tail keeps its leading
    // slash, as in "/media/prepare".
    rest.erase(0, 1);
    const auto slash = rest.find('/');
    const std::string id = core::percent_decode(rest.substr(0, slash));
    const std::string tail = slash == std::string::npos ? std::string() : rest.substr(slash);
    if (tail == "/media/prepare") {
        // Media ids count up from m1, and the record id is not checked here.
        const std::string media = "m" + std::to_string(m_next_media++);
        return json_reply(200, {{"mediaId", media}, {"uploadUrl", "/upload/" + media}, {"uploadTicket", "ticket-" + media}});
    }
    if (tail.starts_with("/media/") && tail.ends_with("/finalize")) return json_reply(200, json::object());
    auto found = m_records.find(id);
    if (request.method == "GET") {
        if (found == m_records.end()) return json_reply(404, {{"error", {{"code", "not_found"}}}});
        return json_reply(200, found->second);
    }
    if (found == m_records.end()) return json_reply(404, {{"error", {{"code", "not_found"}}}});
    const std::int64_t current = found->second.value("version", 0);
    // For example, a stored version 3 with baseVersion 3 is replaced as version 4, while
    // baseVersion 2 answers 409 carrying the stored record. A body without baseVersion counts as
    // -1.
    const std::int64_t base = request.method == "DELETE" ? std::stoll(query_value(request.target, "baseVersion"))
                                                         : body.value("baseVersion", std::int64_t(-1));
    if (base != current)
        return json_reply(409, {{"error", {{"code", "version_conflict"}, {"details", {{"current_record", found->second}}}}}});
    if (request.method == "DELETE") {
        m_records.erase(found);
        HttpReply reply = HttpReply::status_only(204);
        return reply;
    }
    // Any non-GET, non-DELETE method that reaches here replaces the whole record with the body, so
    // fields left out of the body are dropped.
    json record = body;
    record.erase("baseVersion");
    record["version"] = current + 1;
    found->second = record;
    return json_reply(200, {{"version", current + 1}});
}

}  // namespace quarn::testing
