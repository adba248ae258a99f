// Record and settings synchronisation: two data folders (two devices) through one Apache mod_dav
// server, and a scripted server for what a well-kept server rarely answers.
#include <gtest/gtest.h>

#include <future>

#include "core/clock.h"
#include "core/json.h"
#include "net/http_client.h"
#include "platform/credential_store.h"
#include "platform/paths.h"
#include "store/store.h"
#include "support/apache_dav_peer.h"
#include "support/http_server.h"
#include "webdav/sync.h"
#include "webdav_test_support.h"

namespace quarn::webdav {
namespace {

using local_store::testing::read_bytes;
using local_store::testing::write_bytes;
using quarn::testing::ApacheDavPeer;
using quarn::testing::HttpReply;
using quarn::testing::RecordedRequest;
using quarn::testing::ScriptedHttpServer;

// One device: its own data folder and keyring.
struct Device {
    // Each device gets its own data folder under the fixture root, its own keyring and its own
    // flag for a running sync.
    std::unique_ptr<platform::Paths> paths;
    platform::MemoryCredentialStore credentials;
    // Passed to sync_now, which refuses to start while it is true. Tests also set it by hand.
    std::atomic<bool> running = false;
    // Filled by the on_store callback as "store done/total".
    std::vector<std::string> progress;
};

class WebdavSyncTest : public testing::WebdavTest {
protected:
    // Saves an enabled config with this URL and user, then the password, into the device's own
    // paths and keyring.
    std::unique_ptr<Device> device(const std::string& name, const std::string& url, const std::string& user,
                                   const std::string& password) {
        auto made = std::make_unique<Device>();
        made->paths = platform::make_fixed_paths(m_root / name);
        WebdavConfig config;
        config.enabled = true;
        config.url = url;
        config.username = user;
        EXPECT_TRUE(save_config(*made->paths, made->credentials, config));
        EXPECT_TRUE(set_password(made->credentials, password));
        return made;
    }
    // Every device made here uses the same Digest folder, so they all share one remote Quarn
    // folder.
    std::unique_ptr<Device> apache_device(const std::string& name) {
        return device(name, m_apache->url("/digest"), std::string(ApacheDavPeer::kDigestUser),
                      std::string(ApacheDavPeer::kDigestPassword));
    }
    void start_apache() {
        fs::permissions(m_root, fs::perms::others_exec, fs::perm_options::add);
        fs::create_directories(m_root / "apache");
        m_apache = ApacheDavPeer::start(m_root / "apache");
        ASSERT_TRUE(m_apache) << "apache2 did not start (scripts/setup installs apache2-bin)";
    }
    // Reads through m_apache, so it is valid only after start_apache.
    fs::path server_file(std::string_view name) const { return m_apache->folder("digest") / "Quarn" / name; }

    // Runs one sync_now for the device, handing it the device's running flag and an optional
    // settings bundle (null by default). Each store step is logged in the device's progress.
    Result<WebdavSyncResult> sync(Device& d, Json bundle = nullptr) {
        SyncContext context{*d.paths, d.credentials, m_runtime};
        Device* target = &d;
        auto on_store = [target](const std::string& store, std::size_t done, std::size_t total) {
            target->progress.push_back(store + " " + std::to_string(done) + "/" + std::to_string(total));
        };
        return run(sync_now(context, d.running, std::move(bundle), on_store));
    }
    WebdavSyncResult synced(Device& d, Json bundle = nullptr) {
        auto result = sync(d, std::move(bundle));
        EXPECT_TRUE(result) << result.error();
        return result.value_or(WebdavSyncResult{});
    }
    static fs::path index_of_device(Device& d) { return *d.paths->app_data_dir() / "local-todos" / "index.json"; }
    static void save_todo(Device& d, Json todo) { ASSERT_TRUE(local_store::upsert_record(*d.paths, "local-todos", todo)); }
    // Collects the records by id. A record without an id would be filed under "".
    static std::map<std::string, Json> todos(Device& d) {
        std::map<std::string, Json> by_id;
        auto listed = local_store::list_records(*d.paths, "local-todos");
        EXPECT_TRUE(listed) << listed.error();
        for (Json& record : listed.value_or(std::vector<Json>{})) by_id[record.value("id", "")] = record;
        return by_id;
    }
    // createdAt is fixed. updatedAt varies by case and decides which of two changed copies wins.
    static Json todo(std::string id, std::string title, std::string updated) {
        return Json{{"id", std::move(id)}, {"title", std::move(title)}, {"completed", false},
                    {"createdAt", "2026-01-01T00:00:00.000Z"}, {"updatedAt", std::move(updated)}};
    }
    static std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t> totals(const WebdavSyncResult& r) {
        return {r.pushed, r.pulled, r.deletions, r.conflicts};
    }
    using Totals = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>;

    std::unique_ptr<ApacheDavPeer> m_apache;
};

TEST_F(WebdavSyncTest, TodosTravelBothWaysBetweenTwoDevices) {
    start_apache();
    auto a = apache_device("a");
    auto b = apache_device("b");
    save_todo(*a, todo("todo:1", "Pay rent", "2026-01-01T00:00:00.000Z"));
    save_todo(*a, todo("todo:2", "Call Ann", "2026-01-01T00:00:00.000Z"));
    // Snapshot of A's local index, compared after the first sync.
    const std::string a_file_before = read_bytes(index_of_device(*a));

    // A's first synchronisation: both records go up, nothing local is rewritten.
    WebdavSyncResult first = synced(*a);
    EXPECT_EQ(totals(first), (Totals{2, 0, 0, 0}));
    // Pushing rewrote nothing local: the bytes are the same.
    EXPECT_EQ(read_bytes(index_of_device(*a)), a_file_before);
    // One store, so one progress step.
    EXPECT_EQ(a->progress, (std::vector<std::string>{"todos 1/1"}));
    auto manifest = json::decode_text<SyncManifest>(read_bytes(server_file("manifest.json")));
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->schema_version, 1u);
    EXPECT_EQ(manifest->stores.at("todos").size(), 2u);
    EXPECT_TRUE(fs::is_directory(server_file("notes")));
    auto stored = load_config(*a->paths, a->credentials);
    ASSERT_TRUE(stored);
    // The time stored with the settings is the synced_at this sync returned.
    EXPECT_EQ(stored->last_sync_at, first.synced_at);

    // B brings its own to-do and receives A's.
    save_todo(*b, todo("todo:3", "Buy milk", "2026-01-02T00:00:00.000Z"));
    // B pushes its one to-do and pulls A's two.
    EXPECT_EQ(totals(synced(*b)), (Totals{1, 2, 0, 0}));
    EXPECT_EQ(todos(*b).size(), 3u);
    EXPECT_EQ(totals(synced(*a)), (Totals{0, 1, 0, 0}));
    EXPECT_EQ(todos(*a), todos(*b));

    // Nothing new: only the manifest goes up again.
    const std::string server_todos = read_bytes(server_file("todos.json"));
    // Times saved before a sync with nothing new. Both files must keep them, showing neither was
    // written.
    const auto server_time = fs::last_write_time(server_file("todos.json"));
    const auto local_time = fs::last_write_time(index_of_device(*a));
    EXPECT_EQ(totals(synced(*a)), (Totals{0, 0, 0, 0}));
    EXPECT_EQ(fs::last_write_time(server_file("todos.json")), server_time);
    EXPECT_EQ(fs::last_write_time(index_of_device(*a)), local_time);
    EXPECT_EQ(read_bytes(server_file("todos.json")), server_todos);

    // A deletion travels.
    ASSERT_TRUE(local_store::delete_record(*a->paths, "local-todos", "todo:1"));
    // The deletion is counted once on each side: as sent by A and as applied by B.
    EXPECT_EQ(totals(synced(*a)), (Totals{0, 0, 1, 0}));
    EXPECT_EQ(totals(synced(*b)), (Totals{0, 0, 1, 0}));
    EXPECT_FALSE(todos(*b).contains("todo:1"));

    // Both change one to-do: the later change wins on both devices.
    save_todo(*a, todo("todo:2", "Call Ann at 5", "2026-03-01T00:00:00.000Z"));
    save_todo(*b, todo("todo:2", "Call Ann at 6", "2026-03-02T00:00:00.000Z"));
    // A pushes its change first. B then holds a local change against a changed server copy: that
    // is one conflict, and B's later updatedAt wins and goes up. A then pulls B's version.
    EXPECT_EQ(totals(synced(*a)), (Totals{1, 0, 0, 0}));
    EXPECT_EQ(totals(synced(*b)), (Totals{1, 0, 0, 1}));
    EXPECT_EQ(totals(synced(*a)), (Totals{0, 1, 0, 0}));
    EXPECT_EQ(todos(*a).at("todo:2").at("title"), "Call Ann at 6");
    EXPECT_EQ(todos(*a), todos(*b));
}

// Forwards a device's requests to Apache, and once, before the first PUT of todos.json goes on,
// lets `meanwhile` run: another device's whole synchronisation landing between this one's read and
// its write.
class OverlappingProxy {
public:
    // Starts forwarding at once through m_server, whose handler calls forward on this object.
    OverlappingProxy(std::string apache_origin, std::function<void()> meanwhile)
        : m_origin(std::move(apache_origin)), m_meanwhile(std::move(meanwhile)),
          m_server([this](const RecordedRequest& request) { return forward(request); }) {}
    std::string url(std::string_view path) const { return m_server.url(path); }
    // Copies the list under the lock, because the server thread adds to it.
    std::vector<int> todo_put_statuses() const {
        std::lock_guard guard(m_lock);
        return m_put_statuses;
    }

private:
    HttpReply forward(const RecordedRequest& request) {
        const bool todo_put = request.method == "PUT" && request.path().ends_with("/todos.json");
        if (todo_put && !std::exchange(m_interfered, true)) m_meanwhile();
        net::HttpRequest out;
        out.method = request.method;
        // The target holds the path and any query, so origin plus target rebuilds the full Apache
        // URL.
        out.url = m_origin + request.target;
        for (const auto& [name, value] : request.headers)
            if (name != "Host" && name != "Content-Length" && name != "Expect") out.headers.emplace_back(name, value);
        // A PUT keeps its body even when empty, so an empty upload still carries one.
        if (!request.body.empty() || request.method == "PUT") out.body = request.body;
        // Redirects are not followed, so the device sees Apache's own answers.
        out.redirects = net::RedirectPolicy::none();
        auto answer = m_client.send(std::move(out));
        // A transport failure reaches the device as 502, carrying the error text.
        if (!answer) return HttpReply::status_only(502, answer.error().text);
        HttpReply reply{.status = answer->status, .body = answer->body};
        for (const auto& [name, value] : answer->headers)
            if (name == "ETag" || name == "WWW-Authenticate" || name == "Content-Type") reply.headers.emplace_back(name, value);
        if (todo_put && answer->status != 401) {  // a challenge is answered with the same request
            std::lock_guard guard(m_lock);
            m_put_statuses.push_back(answer->status);
        }
        return reply;
    }

    std::string m_origin;
    std::function<void()> m_meanwhile;
    net::HttpClient m_client;
    bool m_interfered = false;
    // mutable so the const getter can lock it.
    mutable std::mutex m_lock;
    std::vector<int> m_put_statuses;
    // Declared last, so it is built after, and torn down before, the members its handler reaches
    // through forward.
    ScriptedHttpServer m_server;
};

// Two devices whose writes of todos.json overlap: the later writer's PUT fails its precondition,
// and it reads, merges and writes again, so neither device's new to-do is lost.
TEST_F(WebdavSyncTest, TwoDevicesWhoseWritesOverlapLoseNoToDo) {
    start_apache();
    // Apache's ETag stays weak (never matching) for a second after a write; files made older at
    // once keep this test off the clock.
    auto settle = [this] {
        const fs::path file = m_apache->folder("basic") / "Quarn" / "todos.json";
        if (fs::exists(file)) fs::last_write_time(file, fs::last_write_time(file) - std::chrono::seconds(5));
    };
    auto b = device("b", m_apache->url("/basic"), std::string(ApacheDavPeer::kBasicUser),
                    std::string(ApacheDavPeer::kBasicPassword));
    OverlappingProxy proxy(m_apache->url(""), [&] {
        save_todo(*b, todo("todo:b", "From B", "2026-02-01T00:00:00.000Z"));
        EXPECT_EQ(totals(synced(*b)), (Totals{1, 0, 0, 0}));
        settle();
    });
    auto a = device("a", proxy.url("/basic"), std::string(ApacheDavPeer::kBasicUser),
                    std::string(ApacheDavPeer::kBasicPassword));
    save_todo(*a, todo("todo:1", "Shared", "2026-01-01T00:00:00.000Z"));
    save_todo(*a, todo("todo:a", "From A", "2026-02-01T00:00:00.000Z"));
    // B already holds todo:1 from an earlier synchronisation of its own.
    save_todo(*b, todo("todo:1", "Shared", "2026-01-01T00:00:00.000Z"));
    EXPECT_EQ(totals(synced(*b)), (Totals{1, 0, 0, 0}));
    settle();

    auto first = sync(*a);
    ASSERT_TRUE(first) << first.error();
    // A's first PUT carries the ETag from before B's write, so it gets 412 Precondition Failed. A
    // reads again, merges, and the second PUT gets 204.
    EXPECT_EQ(proxy.todo_put_statuses(), (std::vector<int>{412, 204}));
    // The merge after the retry brought B's to-do into A.
    EXPECT_TRUE(todos(*a).contains("todo:b"));
    settle();
    // B syncs once more, so both devices and the server end with all three to-dos.
    synced(*b);
    for (Device* device : {a.get(), b.get()}) {
        const auto held = todos(*device);
        for (const char* id : {"todo:1", "todo:a", "todo:b"}) EXPECT_TRUE(held.contains(id)) << id;
    }
    auto server = json::parse(read_bytes(m_apache->folder("basic") / "Quarn" / "todos.json"));
    ASSERT_TRUE(server);
    EXPECT_EQ(server->size(), 3u);
}

// A file that changes under every write is given up after a few tries, with a text that says so;
// the waits between tries run on the clock.
TEST_F(WebdavSyncTest, AFileThatKeepsChangingEndsTheSyncWithAClearText) {
    // Atomic because the server thread changes it while the test thread reads it.
    std::atomic<int> puts = 0;
    ScriptedHttpServer server([&](const RecordedRequest& request) {
        if (request.method == "GET" && request.path().ends_with("/todos.json")) {
            HttpReply reply = HttpReply::ok("[]", "application/json");
            // The ETag follows the PUT count, so each new read returns a tag that the next PUT
            // must send.
            reply.headers.emplace_back("ETag", "\"v" + std::to_string(puts.load()) + "\"");
            return reply;
        }
        if (request.method == "PUT" && request.path().ends_with("/todos.json")) {
            // Each PUT must send the tag of the read just before it.
            EXPECT_EQ(request.header("If-Match"), "\"v" + std::to_string(puts.load()) + "\"");
            ++puts;
            return HttpReply::status_only(412);
        }
        // Every other GET gets 404, so no manifest or settings file exists. Every other request
        // succeeds with 201.
        return HttpReply::status_only(request.method == "GET" ? 404 : 201);
    });
    auto a = device("a", server.url("/dav"), "u", "pw");
    save_todo(*a, todo("todo:1", "Mine", "2026-01-01T00:00:00.000Z"));
    // Replaces the clock the sync waits on, so the pauses between tries pass only when the test
    // advances it.
    core::ManualClock clock;
    core::ScopedClock installed(clock);
    // Runs the sync on its own thread, because it blocks on the manual clock.
    auto running = std::async(std::launch::async, [&] { return sync(*a); });
    while (running.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        if (clock.wait_for_timers(1, std::chrono::milliseconds(50))) clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(running.get(),
              Result<WebdavSyncResult>(fail("Remote todos.json kept changing during the WebDAV sync; sync again")));
    // Five PUTs, all refused, before the sync gives up.
    EXPECT_EQ(puts.load(), 5);
    // A sync that gave up writes no manifest.
    for (const auto& request : server.requests())
        EXPECT_FALSE(request.method == "PUT" && request.path().ends_with("manifest.json"));
}

TEST_F(WebdavSyncTest, SettingsGoUpOrComeBackByWhatChangedWhere) {
    start_apache();
    auto a = apache_device("a");
    auto b = apache_device("b");
    const Json dark = Json{{"theme", "dark"}, {"exportedAt", "2026-01-01"}};
    const Json light = Json{{"theme", "light"}, {"exportedAt", "2026-01-02"}};
    auto settings_on_server = [this] { return read_bytes(server_file("settings.json")); };

    // The first sync uploads the bundle and has nothing to apply locally.
    EXPECT_FALSE(synced(*a, dark).settings_to_apply);
    // Stored as compact JSON with exportedAt before theme, as the expected text shows.
    EXPECT_EQ(settings_on_server(), R"({"exportedAt":"2026-01-01","theme":"dark"})");
    // Only exportedAt differs: unchanged, nothing goes up or comes back.
    Json dark_again = dark;
    dark_again["exportedAt"] = "2026-05-05";
    // Only exportedAt differs from the last upload, so the settings count as unchanged and the
    // server copy keeps its old exportedAt.
    EXPECT_FALSE(synced(*a, dark_again).settings_to_apply);
    EXPECT_EQ(settings_on_server(), R"({"exportedAt":"2026-01-01","theme":"dark"})");

    // B's first synchronisation with settings of its own: the server's win and come back.
    WebdavSyncResult b_first = synced(*b, light);
    ASSERT_TRUE(b_first.settings_to_apply);
    // B's bundle is ignored on its first sync, and the server's dark bundle comes back whole,
    // exportedAt included.
    EXPECT_EQ(*b_first.settings_to_apply, dark);
    EXPECT_EQ(settings_on_server(), R"({"exportedAt":"2026-01-01","theme":"dark"})");
    // B then changes them: they go up, and A, unchanged since, receives them.
    EXPECT_FALSE(synced(*b, light).settings_to_apply);
    EXPECT_EQ(settings_on_server(), R"({"exportedAt":"2026-01-02","theme":"light"})");
    // A passes the same bundle it last uploaded, so only the server side changed: light comes back
    // with no conflict.
    WebdavSyncResult a_again = synced(*a, dark);
    ASSERT_TRUE(a_again.settings_to_apply);
    EXPECT_EQ(*a_again.settings_to_apply, light);
    EXPECT_EQ(a_again.conflicts, 0u);

    // Both change: this device's go up, counted as a conflict.
    synced(*b, Json{{"theme", "green"}});
    // Both sides changed since A's last sync. A's bundle is uploaded, no settings come back, and
    // one conflict is counted.
    WebdavSyncResult both = synced(*a, Json{{"theme", "blue"}});
    EXPECT_EQ(both.conflicts, 1u);
    EXPECT_FALSE(both.settings_to_apply);
    EXPECT_EQ(settings_on_server(), R"({"theme":"blue"})");
    auto manifest = json::decode_text<SyncManifest>(read_bytes(server_file("manifest.json")));
    ASSERT_TRUE(manifest);
    // The manifest's settings_exported_at is taken from the bundle, so it is empty when the bundle
    // has no exportedAt.
    EXPECT_EQ(manifest->settings_exported_at, "");  // a bundle without exportedAt

    // Removed from the server: nothing comes back, and the next synchronisation puts them back.
    fs::remove(server_file("settings.json"));
    // With settings.json gone and the bundle the same as last time, nothing comes back and the
    // file is not written in this sync.
    EXPECT_FALSE(synced(*a, Json{{"theme", "blue"}}).settings_to_apply);
    EXPECT_FALSE(fs::exists(server_file("settings.json")));
    synced(*a, Json{{"theme", "blue"}});
    EXPECT_EQ(settings_on_server(), R"({"theme":"blue"})");
    // No local settings (null or {}): nothing goes up.
    for (const Json& none : {Json(nullptr), Json::object(), Json::array({1})}) {
        fs::remove(server_file("settings.json"));
        EXPECT_FALSE(synced(*b, none).settings_to_apply);
        EXPECT_FALSE(fs::exists(server_file("settings.json"))) << none.dump();
    }
}

TEST_F(WebdavSyncTest, AServerThatLostItsFilesGetsThemBackAndDeletesNothingHere) {
    start_apache();
    auto a = apache_device("a");
    save_todo(*a, todo("todo:1", "One", "2026-01-01T00:00:00.000Z"));
    save_todo(*a, todo("todo:2", "Two", "2026-01-01T00:00:00.000Z"));
    synced(*a);

    // todos.json vanished while the manifest still lists both records.
    fs::remove(server_file("todos.json"));
    EXPECT_EQ(totals(synced(*a)), (Totals{2, 0, 0, 0}));
    EXPECT_EQ(todos(*a).size(), 2u);
    EXPECT_TRUE(fs::exists(server_file("todos.json")));

    // The whole remote folder removed: it is made again and filled.
    fs::remove_all(m_apache->folder("digest") / "Quarn");
    // The whole remote folder is made again and both records are pushed.
    EXPECT_EQ(totals(synced(*a)), (Totals{2, 0, 0, 0}));
    EXPECT_EQ(todos(*a).size(), 2u);
    EXPECT_TRUE(fs::exists(server_file("manifest.json")));

    // An empty list on the server is a real deletion of what was unchanged here.
    write_bytes(server_file("todos.json"), "[]");
    // A valid empty list on the server deletes both local records, because neither had changed
    // here.
    EXPECT_EQ(totals(synced(*a)), (Totals{0, 0, 2, 0}));
    EXPECT_TRUE(todos(*a).empty());
}

TEST_F(WebdavSyncTest, OneSynchronisationAtATimeAndOnlyWhenEnabled) {
    start_apache();
    auto a = apache_device("a");
    a->running = true;
    // A sync that is refused because one is already running leaves the flag as it found it.
    EXPECT_EQ(sync(*a), Result<WebdavSyncResult>(fail("A WebDAV sync is already running")));
    EXPECT_TRUE(a->running);
    a->running = false;
    // A sync that ran clears the flag when it ends.
    EXPECT_TRUE(sync(*a));
    EXPECT_FALSE(a->running);

    WebdavConfig off = load_config(*a->paths, a->credentials).value();
    off.enabled = false;
    // Writes the disabled config back without touching the password.
    ASSERT_TRUE(write_config(*a->paths, off));
    EXPECT_EQ(sync(*a), Result<WebdavSyncResult>(fail("WebDAV sync is disabled")));
    EXPECT_FALSE(a->running);
    off.enabled = true;
    ASSERT_TRUE(write_config(*a->paths, off));
    // An empty stored password counts as none configured. As with the other refusals, the flag
    // stays false.
    ASSERT_TRUE(set_password(a->credentials, ""));
    EXPECT_EQ(sync(*a), Result<WebdavSyncResult>(fail("WebDAV password is not configured")));
    EXPECT_FALSE(a->running);
}

TEST_F(WebdavSyncTest, UnreadableServerFilesAndFailedRequestsEndTheSync) {
    // Replies keyed by "METHOD path". Anything not listed gets 404 for a GET and 201 otherwise,
    // like an empty server.
    std::map<std::string, HttpReply> replies;
    // The server thread reads replies while the test thread swaps them, so both sides lock.
    std::mutex lock;
    ScriptedHttpServer server([&](const RecordedRequest& request) {
        std::lock_guard guard(lock);
        auto found = replies.find(request.method + " " + request.path());
        return found == replies.end() ? HttpReply::status_only(request.method == "GET" ? 404 : 201) : found->second;
    });
    auto a = device("a", server.url("/dav"), "u", "pw");
    save_todo(*a, todo("todo:1", "One", "2026-01-01T00:00:00.000Z"));
    struct Case {
        std::string request;
        HttpReply reply;
        std::string error;
    };
    for (const Case& c : {
             Case{"GET /dav/Quarn/manifest.json", HttpReply::ok("{\"stores\":{}}"), "Remote manifest.json is not valid JSON"},
             Case{"GET /dav/Quarn/manifest.json", HttpReply::ok("nope"), "Remote manifest.json is not valid JSON"},
             Case{"GET /dav/Quarn/manifest.json", HttpReply::status_only(500), "Download failed with status 500"},
             Case{"GET /dav/Quarn/todos.json", HttpReply::ok("{}"), "Remote todos.json is not valid JSON"},
             Case{"PUT /dav/Quarn/todos.json", HttpReply::status_only(507), "Upload failed with status 507"},
             Case{"GET /dav/Quarn/settings.json", HttpReply::ok("{"), "Remote settings.json is not valid JSON"},
             Case{"PUT /dav/Quarn/manifest.json", HttpReply::status_only(403), "Upload failed with status 403"},
         }) {
        {
            std::lock_guard guard(lock);
            replies = {{c.request, c.reply}};
        }
        // Each failure ends the sync without recording a sync time, and leaves the running flag
        // cleared.
        EXPECT_EQ(sync(*a), Result<WebdavSyncResult>(fail(c.error))) << c.request;
        EXPECT_FALSE(a->running);
        EXPECT_FALSE(load_config(*a->paths, a->credentials)->last_sync_at) << c.request;
    }
    // No manifest was written by any of them; a sound server then completes.
    {
        std::lock_guard guard(lock);
        replies.clear();
    }
    // With every override gone, the record is pushed once.
    EXPECT_EQ(totals(synced(*a)), (Totals{1, 0, 0, 0}));
    const auto requests = server.requests();
    std::vector<std::string> last;
    for (auto it = requests.end() - 7; it != requests.end(); ++it) last.push_back(it->method + " " + it->path());
    EXPECT_EQ(last, (std::vector<std::string>{"MKCOL /dav/Quarn", "MKCOL /dav/Quarn/notes", "GET /dav/Quarn/manifest.json",
                                              "GET /dav/Quarn/todos.json", "PUT /dav/Quarn/todos.json",
                                              "GET /dav/Quarn/settings.json", "PUT /dav/Quarn/manifest.json"}));
    // The uploaded manifest is compact JSON with no spaces.
    EXPECT_EQ(requests.back().body.find(' '), std::string::npos);
}

TEST_F(WebdavSyncTest, AToDoSavedWhileTheSyncRunsIsNotOverwritten) {
    // Declared before the server so its handler can reach the device's paths. It is assigned
    // before any request is made.
    std::unique_ptr<Device> a;
    // The server already holds a to-do this device lacks, so the merge has something to write
    // locally.
    std::string theirs = "[" + todo("todo:9", "From the server", "2026-01-01T00:00:00.000Z").dump() + "]";
    ScriptedHttpServer server([&](const RecordedRequest& request) {
        if (request.method == "GET" && request.path().ends_with("/todos.json")) return HttpReply::ok(theirs);
        if (request.method == "PUT" && request.path().ends_with("/todos.json")) {
            // The user saves a to-do between the merge and the local write.
            EXPECT_TRUE(local_store::upsert_record(*a->paths, "local-todos", todo("todo:5", "Meanwhile", "x")));
        }
        return HttpReply::status_only(request.method == "GET" ? 404 : 201);
    });
    a = device("a", server.url("/"), "u", "pw");
    save_todo(*a, todo("todo:1", "Mine", "2026-01-01T00:00:00.000Z"));
    // The sync stops instead of writing its merged list over the new record.
    EXPECT_EQ(sync(*a), Result<WebdavSyncResult>(fail("Local todos changed during the WebDAV sync; sync again")));
    EXPECT_TRUE(todos(*a).contains("todo:5"));
    // The stopped sync uploads no manifest.
    for (const auto& request : server.requests()) EXPECT_FALSE(request.path().ends_with("manifest.json") && request.method == "PUT");
}

}  // namespace
}  // namespace quarn::webdav
