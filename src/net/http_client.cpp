// The client's thread: one curl multi handle drives every transfer of the client, woken for new
// transfers and cancellations, checking stalls between its polls.

#include <curl/curl.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/thread.h"
#include "net/http_body_stream.h"
#include "net/http_client.h"
#include "net/http_transfer.h"

namespace quarn::net {
namespace {

// Polls this often at most while transfers run, so a stall or time-out is seen within this time.
constexpr int kStallCheckMs = 100;
// curl_multi_wakeup cuts this wait short, so new transfers and cancellations do not wait for it to
// run out.
constexpr int kIdlePollMs = 10'000;

void init_curl_once() {
    static std::once_flag once;
    // curl_global_init must not run concurrently, and clients may be built from several threads.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Owns the multi handle and the thread that drives it. Other threads reach it only through the
// mutex-guarded queues incoming, cancels and resumes, followed by a wakeup.
struct HttpClient::Engine {
    struct Running {
        std::unique_ptr<Transfer> transfer;
        std::optional<std::stop_callback<std::function<void()>>> on_stop;
    };

    ClientSetup setup;
    CURLM* multi = nullptr;
    // Shared with every body stream so that a stream can outlive the engine and find it gone.
    std::shared_ptr<EngineLink> link = std::make_shared<EngineLink>();
    std::mutex mutex;
    std::vector<std::unique_ptr<Transfer>> incoming;
    std::vector<std::uint64_t> cancels;
    std::vector<std::uint64_t> resumes;  // paused for their readers, who caught up
    bool stopping = false;
    std::uint64_t next_id = 1;
    // Touched only by the client's thread, so it needs no lock.
    std::map<std::uint64_t, Running> running;  // the thread's own
    std::thread thread;

    explicit Engine(HttpClientOptions options) : setup(make_client_setup(std::move(options))) {
        init_curl_once();
        multi = curl_multi_init();
        link->engine = this;
        thread = core::spawn_named_thread("quarn-http", [this] { run(); });
    }

    // The link is cut first, so no stream can queue more work for this engine. The wakeup lets the
    // poll return and see stopping. The multi handle is cleaned up only after the thread that uses
    // it has been joined.
    ~Engine() {
        {
            std::lock_guard lock(link->mutex);
            link->engine = nullptr;
        }
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        curl_multi_wakeup(multi);
        // A thread cannot join itself, so destruction from one of the client's own callbacks is
        // refused.
        if (std::this_thread::get_id() == thread.get_id())
            core::panic("an HTTP client was destroyed inside one of its own callbacks");
        thread.join();
        curl_multi_cleanup(multi);
    }

    void cancel(std::uint64_t id) {
        {
            std::lock_guard lock(mutex);
            cancels.push_back(id);
        }
        curl_multi_wakeup(multi);
    }

    void resume(std::uint64_t id) {
        {
            std::lock_guard lock(mutex);
            resumes.push_back(id);
        }
        curl_multi_wakeup(multi);
    }

    void end(std::uint64_t id, const std::function<void(Transfer&)>& finish) {
        auto found = running.find(id);
        if (found == running.end()) return;
        // The handle leaves the multi before the Transfer that owns it is finished and erased.
        curl_multi_remove_handle(multi, found->second.transfer->easy());
        finish(*found->second.transfer);
        running.erase(found);
    }

    void admit(std::unique_ptr<Transfer> transfer) {
        const std::uint64_t id = transfer->id();
        curl_multi_add_handle(multi, transfer->easy());
        auto& entry = running[id];
        entry.transfer = std::move(transfer);
        // Registered here, so a stop already requested lands in `cancels` at once.
        entry.on_stop.emplace(entry.transfer->stop(), std::function<void()>([this, id] { cancel(id); }));
    }

    void run() {
        for (;;) {
            std::vector<std::unique_ptr<Transfer>> added;
            std::vector<std::uint64_t> cancelled;
            std::vector<std::uint64_t> resumed;
            {
                std::lock_guard lock(mutex);
                // Checked under the lock on every round, so a stop is seen at the latest after one
                // poll.
                if (stopping) break;
                added.swap(incoming);
                cancelled.swap(cancels);
                resumed.swap(resumes);
            }
            // Admissions come before cancellations, so a transfer cancelled just after it was
            // queued is already in running. A stop that was already requested only reaches cancels
            // now and is handled in the next round.
            for (auto& transfer : added) admit(std::move(transfer));
            for (std::uint64_t id : cancelled) end(id, [](Transfer& t) { t.finish_cancelled({}); });
            // Resumes for transfers that have already ended are ignored.
            for (std::uint64_t id : resumed)
                if (auto found = running.find(id); found != running.end())
                    curl_easy_pause(found->second.transfer->easy(), CURLPAUSE_CONT);

            int still_running = 0;
            curl_multi_perform(multi, &still_running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                // Only finished transfers are handled; other message kinds are skipped.
                if (message->msg != CURLMSG_DONE) continue;
                Transfer* transfer = nullptr;
                // Recovers the Transfer stored as the easy handle's private pointer.
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
                const CURLcode code = message->data.result;
                end(transfer->id(), [code](Transfer& t) { t.finish_with_code(code); });
            }
            const auto now = core::clock().steady_now();
            std::vector<std::uint64_t> late;
            // Ids are collected first because end() erases from running, which would break this
            // loop.
            for (const auto& [id, entry] : running)
                if (entry.transfer->stalled(now) || entry.transfer->expired(now)) late.push_back(id);
            for (std::uint64_t id : late) end(id, [](Transfer& t) { t.finish_timed_out(); });

            // Short polls while transfers run let stalls and time-outs be checked; with nothing
            // running, the long idle wait applies.
            curl_multi_poll(multi, nullptr, 0, running.empty() ? kIdlePollMs : kStallCheckMs, nullptr);
        }
        // Closing the client ends what it still holds.
        std::vector<std::uint64_t> ids;
        // Collected first for the same reason: end() erases entries.
        for (const auto& [id, entry] : running) ids.push_back(id);
        for (std::uint64_t id : ids) end(id, [](Transfer& t) { t.finish_cancelled("the client was closed"); });
        std::vector<std::unique_ptr<Transfer>> never_started;
        {
            std::lock_guard lock(mutex);
            never_started.swap(incoming);
        }
        // Transfers queued but never admitted still get their completion.
        for (auto& transfer : never_started) transfer->finish_cancelled("the client was closed");
    }
};

// The engine is called with the link's mutex held. The engine's destructor takes the same mutex to
// cut the link, so it cannot go ahead while a call is in progress.
void cancel_transfer(EngineLink& link, std::uint64_t id) {
    std::lock_guard lock(link.mutex);
    if (link.engine) link.engine->cancel(id);
}

void resume_transfer(EngineLink& link, std::uint64_t id) {
    std::lock_guard lock(link.mutex);
    if (link.engine) link.engine->resume(id);
}

HttpClient::HttpClient(HttpClientOptions options) : m_engine(std::make_shared<Engine>(std::move(options))) {}

HttpClient::~HttpClient() = default;

void HttpClient::enqueue(std::unique_ptr<Transfer> transfer) {
    {
        std::lock_guard lock(m_engine->mutex);
        m_engine->incoming.push_back(std::move(transfer));
    }
    curl_multi_wakeup(m_engine->multi);
}

void HttpClient::start(HttpRequest request, Completion done) {
    // next_id is shared by all callers, so ids are handed out under the engine's mutex.
    std::uint64_t id;
    {
        std::lock_guard lock(m_engine->mutex);
        id = m_engine->next_id++;
    }
    auto transfer = Transfer::create(std::move(request), m_engine->setup, id);
    if (!transfer) {
        // Nothing was started: answered at once, on the caller's thread.
        done(std::unexpected(std::move(transfer).error()));
        return;
    }
    (*transfer)->on_complete(std::move(done));
    enqueue(std::move(*transfer));
}

void HttpClient::open(HttpRequest request, HeadCompletion done) {
    // The response target is reset to none; the body reaches the reader through the stream state
    // attached below.
    request.response_to = std::monostate{};
    std::uint64_t id;
    {
        std::lock_guard lock(m_engine->mutex);
        id = m_engine->next_id++;
    }
    auto transfer = Transfer::create(std::move(request), m_engine->setup, id);
    if (!transfer) {
        done(std::unexpected(std::move(transfer).error()));
        return;
    }
    // Shared between the transfer and the HttpBodyStream; its link and id let the stream cancel or
    // resume this transfer.
    auto stream = std::make_shared<HttpBodyStream::State>();
    stream->link = m_engine->link;
    stream->id = id;
    (*transfer)->stream_to(std::move(stream), std::move(done));
    enqueue(std::move(*transfer));
}

HttpResult<HttpResponse> HttpClient::send(HttpRequest request) {
    // The completion runs on the client's thread, so blocking that thread would wait forever.
    if (std::this_thread::get_id() == m_engine->thread.get_id())
        core::panic("HttpClient::send was called on the client's own thread");
    std::promise<HttpResult<HttpResponse>> answer;
    auto result = answer.get_future();
    // result.get() does not return until the callback has set the value, so the promise captured
    // by reference lives long enough.
    start(std::move(request), [&answer](HttpResult<HttpResponse> done) { answer.set_value(std::move(done)); });
    return result.get();
}

}  // namespace quarn::net
