/*
 * Runs one card session as a single coroutine that owns all of CardSessionContext. run()
 * subscribes to notifications, pairs, sends the initial queries and then serves until the card
 * goes. Notifications and commands both arrive through the shared SessionInbox, which wakes the
 * task. While it waits for a reply the task keeps routing notifications, because the reply reaches
 * it through handle_notification and complete_pending_request. The free functions let handlers
 * reach the task, and write and decode the card's messages.
 */
#include "recording_card/session.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "recording_card/queries.h"
#include "recording_card/record_control.h"
#include "recording_card/routing.h"

namespace quarn::recording_card {
namespace {

using namespace std::chrono_literals;

// Pairing, initial-query and connection-check timings; their use is traced in pair,
// initial_requests and serve.
constexpr int kPairingAttempts = 2;
constexpr core::Duration kPairingWait = 3s;
constexpr core::Duration kInitialSilence = 500ms;
constexpr core::Duration kInitialDeadline = 1500ms;
constexpr core::Duration kCheckInterval = 2s;

constexpr std::string_view kCodeNotSet = "厂商码未设置，请先输入厂商码 / manufacturer code not set";
constexpr std::string_view kPairingFailed =
    "鉴权失败：厂商码不正确，或固件需要加密 appkey（等待厂商提供算法）/ authentication failed: check the manufacturer code";
constexpr std::string_view kSessionClosed = "session closed";
// Limits the session's own requests (record and mark), not the ones handlers send through the
// inbox.
constexpr core::Duration kRequestWait = 4s;
// A listing still open 8 s after "getlist" is failed by expire_listing, which serve runs on every
// pass.
constexpr core::Duration kListingDeadline = 8s;
constexpr std::string_view kListingTimedOut = "文件列表获取超时 / file list timed out";
// Cards from this protocol version on name file transfers "filect", older ones "opusfile".
constexpr std::uint8_t kFilectVersion = 16;

class SessionTask {
public:
    // m_session copies the handles from m_start with an empty context; last_level starts at
    // construction time.
    explicit SessionTask(SessionStart start)
        : m_start(std::move(start)),
          m_session{m_start.app, m_start.state, {}, m_start.peripheral, m_start.write_characteristic, m_start.running} {
        m_session.context.last_level = core::clock().steady_now();
    }

    core::Task<void> run() {
        auto inbox = m_start.inbox;
        // Ringing the inbox wakes any wait_for, so each loop rechecks stopping() without waiting
        // out its time-out.
        std::stop_callback on_stop(m_start.stop, [inbox] { inbox->ring(); });
        auto open = [peripheral = m_start.peripheral, inbox] {
            // The callback runs on the backend's thread; an empty notification means the stream
            // ended and is queued as an inner none.
            return peripheral->notifications([inbox](std::optional<platform::BleNotification> notification) {
                inbox->push_notification(notification ? std::optional<Bytes>(std::move(notification->value))
                                                      : std::nullopt);
            });
        };
        // The subscription comes before the code check and pairing so that the key reply cannot
        // arrive unobserved.
        auto stream = co_await core::run_blocking(runtime(), std::move(open));
        if (!stream) co_return end_before_ready("subscribe failed: " + stream.error());
        m_stream = std::move(*stream);
        if (m_start.manufacturer_code.empty()) co_return end_before_ready(std::string(kCodeNotSet));
        auto paired = co_await pair();
        if (!paired) co_return end_before_ready(paired.error());
        co_await initial_requests();
        co_await serve();
        // Only a session that got past pairing announces a disconnection; earlier ends go through
        // end_before_ready.
        end_ready();
    }

private:
    core::Runtime& runtime() { return m_start.app.runtime(); }
    bool stopping() const { return m_start.stop.stop_requested(); }

    core::Task<Result<void>> write(Bytes bytes) {
        return write_message(runtime(), m_start.peripheral, m_start.write_characteristic, std::move(bytes));
    }

    // The next notification value within `limit`; none on silence, at the stream's end (which is
    // remembered) or when the process is leaving.
    core::Task<std::optional<Bytes>> next_value(core::Duration limit) {
        // The deadline is fixed once, so wake-ups caused by commands or stop do not extend the
        // wait.
        const core::SteadyTime deadline = core::clock().steady_now() + limit;
        for (;;) {
            if (auto taken = m_start.inbox->take_notification()) {
                if (!*taken) {
                    // Remembered so later calls return at once instead of waiting on a stream that
                    // will deliver nothing more.
                    m_stream_ended = true;
                    co_return std::nullopt;
                }
                co_return std::move(**taken);
            }
            if (m_stream_ended || stopping()) co_return std::nullopt;
            const core::SteadyTime now = core::clock().steady_now();
            if (now >= deadline) co_return std::nullopt;
            // wait_for can return early on any ring; the loop then rechecks the inbox and the
            // deadline.
            co_await m_start.inbox->wait_for(deadline - now);
        }
    }

    // Two attempts, each a key record and up to 3 s (counted from the write) for the key reply;
    // values that are not the reply are discarded.
    core::Task<Result<void>> pair() {
        const std::string& code = m_start.manufacturer_code;
        const Bytes record = key_record(m_start.protocol_version,
                                        {reinterpret_cast<const std::uint8_t*>(code.data()), code.size()});
        for (int attempt = 0; attempt < kPairingAttempts; ++attempt) {
            auto written = co_await write(record);
            // A failed write ends pairing at once; the second attempt is used only when no key
            // reply comes.
            if (!written) co_return fail(written.error());
            const core::SteadyTime deadline = core::clock().steady_now() + kPairingWait;
            while (core::clock().steady_now() < deadline) {
                auto value = co_await next_value(kPairingWait);
                // Silence or the end of the stream ends this attempt; any value that is not the
                // key reply is read and dropped.
                if (!value) break;
                if (protocol::is_key_reply(*value)) co_return Result<void>{};
            }
        }
        co_return fail(std::string(kPairingFailed));
    }

    // version, battery and memory, each up to 1.5 s after its write, 0.5 s of silence ending it.
    core::Task<void> initial_requests() {
        constexpr std::pair<std::string_view, QueryKind> kWords[] = {
            {"version", QueryKind::version}, {"battery", QueryKind::battery}, {"memory", QueryKind::memory}};
        for (auto [word, kind] : kWords) {
            // A word whose write fails is skipped silently; the connection is still announced
            // after the loop.
            if (!co_await write(protocol::build_app_message(word))) continue;
            const core::SteadyTime deadline = core::clock().steady_now() + kInitialDeadline;
            while (core::clock().steady_now() < deadline) {
                // Example: if the card sends nothing for 0.5 s after "battery" is written, the
                // task moves on to "memory"; a steady trickle of other values is cut off 1.5 s
                // after the write.
                auto value = co_await next_value(kInitialSilence);
                if (!value) break;
                auto message = protocol::parse_device_message(*value);
                // Only the matching word updates the state for that query; a reply that never
                // comes leaves that field unchanged.
                if (message && message->word == word) {
                    apply_query_reply(*m_start.state, *message, kind);
                    break;
                }
                // Other traffic during the queries is routed as usual so that record status,
                // stream chunks and other messages are not lost.
                if (message)
                    handle_device_message(m_session, *message, *value);
                else
                    handle_notification(m_session, *value);
            }
        }
        OrderedJson event;
        event["type"] = "connection";
        event["connected"] = true;
        {
            std::lock_guard lock(m_start.state->lock);
            event["device"] = to_json(m_start.state->device);
        }
        emit_card_event(m_start.app, event);
    }

    // Until the stream ends, the command channel closes, the card is no longer connected or the
    // process leaves. The connection check ticks every 2 s, the first at once.
    core::Task<void> serve() {
        // Starting at now makes the first connection check run on the first idle pass.
        core::SteadyTime next_check = core::clock().steady_now();
        for (;;) {
            expire_listing();
            // Notifications are drained before commands, so routing never lags behind a queued
            // command.
            if (auto taken = m_start.inbox->take_notification()) {
                if (!*taken) co_return;
                handle_notification(m_session, **taken);
                continue;
            }
            if (m_stream_ended || stopping()) co_return;
            if (auto command = m_start.inbox->take_command()) {
                // Commands run one at a time; while a command waits, the next one stays queued.
                co_await perform(std::move(*command));
                continue;
            }
            // True only when every sender is gone and the queue is empty, so commands already sent
            // still run.
            if (m_start.inbox->commands_closed()) co_return;
            const core::SteadyTime now = core::clock().steady_now();
            if (now >= next_check) {
                next_check = now + kCheckInterval;
                auto ask = [peripheral = m_start.peripheral] { return peripheral->is_connected(); };
                auto connected = co_await core::run_blocking(runtime(), std::move(ask));
                // A failed query ends the session just as a disconnected card does.
                if (!connected || !*connected) co_return;
                continue;
            }
            core::SteadyTime wake = next_check;
            // Waking at the earlier of the next check and the listing deadline lets expire_listing
            // fire on time.
            if (m_session.context.listing) wake = std::min(wake, m_session.context.listing->deadline);
            co_await m_start.inbox->wait_for(std::max(wake - now, core::Duration::zero()));
        }
    }

    void expire_listing() {
        auto& listing = m_session.context.listing;
        if (!listing || core::clock().steady_now() < listing->deadline) return;
        // The listing is taken out of the context before the reply is sent, so later list data
        // falls through to the stream.
        FileListing expired = std::move(*listing);
        listing.reset();
        emit_card_error(m_start.app, std::string(kListingTimedOut));
        expired.reply.send(fail(std::string(kListingTimedOut)));
    }

    // The session's own request: while it waits for the reply it goes on routing the card's
    // notifications (which is how the reply arrives); commands and checks wait until it ends.
    core::Task<Result<protocol::DeviceMessage>> request(Bytes bytes, std::string word) {
        // Pending is armed before the write so that a reply arriving during the write is still
        // matched.
        auto [reply, receiver] = make_reply_channel<Result<protocol::DeviceMessage>>(runtime().io().get_executor());
        m_session.context.pending = PendingRequest{word, std::move(reply)};
        auto written = co_await write(std::move(bytes));
        if (!written) {
            m_session.context.pending.reset();
            co_return fail(written.error());
        }
        const core::SteadyTime deadline = core::clock().steady_now() + kRequestWait;
        for (;;) {
            // A zero wait only polls; the answer arrives while this loop routes notifications
            // below.
            auto outcome = co_await receiver.receive(core::Duration::zero());
            if (auto* answer = std::get_if<Result<protocol::DeviceMessage>>(&outcome)) co_return std::move(*answer);
            // A closed reply means another command replaced pending; that, a stream end or stop
            // reports the request as interrupted.
            if (std::get<ReplyEnd>(outcome) == ReplyEnd::closed || m_stream_ended || stopping()) break;
            if (auto taken = m_start.inbox->take_notification()) {
                if (!*taken)
                    m_stream_ended = true;
                else
                    handle_notification(m_session, **taken);
                continue;
            }
            const core::SteadyTime now = core::clock().steady_now();
            if (now >= deadline) {
                m_session.context.pending.reset();
                co_return fail(word + " request timed out");
            }
            co_await m_start.inbox->wait_for(deadline - now);
        }
        // The card went away (or the process is leaving) while the request waited.
        m_session.context.pending.reset();
        co_return fail(word + " request interrupted");
    }

    core::Task<Result<RecordingStatus>> record_request(unsigned action, unsigned mode) {
        // Action codes as perform uses them: 1 start, 0 stop, 2 pause, 3 resume.
        auto answer = co_await request(protocol::record_command(action, mode, 1), "record");
        if (!answer) co_return fail(answer.error());
        co_return record_status_of_answer(*answer);
    }

    core::Task<Result<void>> mark() {
        auto answer = co_await request(protocol::build_app_message("recmark"), "recmark");
        Result<void> outcome;
        if (!answer)
            outcome = fail(answer.error());
        else
            outcome = mark_outcome(*answer);
        // The "mark" event is emitted whether or not the card confirmed the mark.
        OrderedJson event;
        event["type"] = "mark";
        emit_card_event(m_start.app, event);
        co_return outcome;
    }

    core::Task<void> perform(SessionCommand command) {
        auto& value = command.value;
        if (auto* request = std::get_if<SessionCommand::Request>(&value)) {
            // Arming replaces the pending request: its waiter sees its reply closed at once.
            m_session.context.pending = PendingRequest{std::move(request->word), std::move(request->reply)};
            auto written = co_await write(std::move(request->bytes));
            // A write failure answers the waiter at once instead of leaving it to its own
            // time-out.
            if (!written && m_session.context.pending) {
                auto pending = std::move(*m_session.context.pending);
                m_session.context.pending.reset();
                pending.reply.send(fail(written.error()));
            }
        } else if (auto* list = std::get_if<SessionCommand::ListFiles>(&value)) {
            // The reply travels with the listing; handle_file_list_data or expire_listing answers
            // it.
            m_session.context.listing = FileListing{
                {}, core::clock().steady_now() + kListingDeadline, 1, {}, std::move(list->reply)};
            auto written = co_await write(protocol::build_app_message("getlist"));
            if (!written && m_session.context.listing) {
                FileListing failed = std::move(*m_session.context.listing);
                m_session.context.listing.reset();
                failed.reply.send(fail(written.error()));
            }
        } else if (auto* download = std::get_if<SessionCommand::Download>(&value)) {
            co_await start_download(*download);
        } else if (auto* cancel = std::get_if<SessionCommand::CancelDownload>(&value)) {
            co_await cancel_download(*cancel);
        } else if (auto* start = std::get_if<SessionCommand::RecordStart>(&value)) {
            start->reply.send(co_await record_request(1, start->mode));
        } else if (auto* stop = std::get_if<SessionCommand::RecordStop>(&value)) {
            // Stop and pause take the mode from the stored recording status, so they match the
            // recording already running.
            stop->reply.send(co_await record_request(0, current_mode_index(*m_start.state)));
        } else if (auto* pause = std::get_if<SessionCommand::RecordPause>(&value)) {
            pause->reply.send(co_await record_request(pause->pause ? 2 : 3, current_mode_index(*m_start.state)));
        } else if (auto* mark_command = std::get_if<SessionCommand::Mark>(&value)) {
            mark_command->reply.send(co_await mark());
        }
    }

    bool filect() const { return m_start.protocol_version >= kFilectVersion; }

    core::Task<void> start_download(SessionCommand::Download& download) {
        // Nothing changes in the context until the start command is written; a failed write only
        // fails the reply.
        auto written = co_await write(transfer::start_command(filect(), download.sn, download.auto_delete));
        if (!written) co_return download.reply.send(fail(written.error()));
        // A transfer already running is dropped without a word to the card.
        TransferContext context{download.sn,          download.name, download.size, download.frame_bytes,
                                download.auto_delete, {},            core::clock().steady_now(), filect()};
        report_transfer(m_session, transfer_state(context, false, std::nullopt));
        m_session.context.transfer = std::move(context);
        // Success means the start command was written; the file itself arrives later through
        // transfer_packet.
        download.reply.send({});
    }

    core::Task<void> cancel_download(SessionCommand::CancelDownload& cancel) {
        if (!m_session.context.transfer) co_return cancel.reply.send(fail("no active transfer"));
        // The transfer is removed before the cancel is written, so bytes still arriving no longer
        // count as file data.
        TransferContext taken = std::move(*m_session.context.transfer);
        m_session.context.transfer.reset();
        auto written = co_await write(transfer::cancel_command(taken.filect, taken.sn));
        // The transfer is reported canceled even when the write fails; the reply carries the
        // write's outcome.
        report_transfer(m_session, transfer_state(taken, true, "canceled"));
        cancel.reply.send(std::move(written));
    }

    void end_ready() {
        // The ended flag is set first, so handlers holding the link can see that the session is
        // gone.
        m_start.ended->store(true);
        mark_disconnected(*m_start.state);
        OrderedJson event;
        event["type"] = "connection";
        event["connected"] = false;
        event["reason"] = kSessionClosed;
        emit_card_event(m_start.app, event);
        release();
    }

    void end_before_ready(const std::string& reason) {
        m_start.ended->store(true);
        // No connection event is sent, because none was announced; only the reason is reported.
        emit_session_end(m_start.app, reason);
        release();
    }

    // Waiters hear their replies close; the handles to the card go on the blocking pool, since
    // the backend drops the link when the last one goes.
    void release() {
        // Refused commands and queued ones are dropped, and their waiters see their replies
        // closed.
        m_start.inbox->refuse_commands();
        // Resetting the context drops any pending, listing or transfer reply senders, closing
        // those replies too.
        m_session.context = {};
        m_session.peripheral.reset();
        std::shared_ptr<platform::BleNotificationStream> stream = std::move(m_stream);
        // The last handles to the card are released on the blocking pool, never on the runtime's
        // own threads.
        runtime().spawn_blocking([stream, peripheral = std::move(m_start.peripheral)]() mutable {
            stream.reset();
            peripheral.reset();
        });
    }

    SessionStart m_start;
    CardSession m_session;
    std::unique_ptr<platform::BleNotificationStream> m_stream;
    bool m_stream_ended = false;
};

}  // namespace

// The SessionTask lives in this coroutine's frame for as long as run() runs.
core::Task<void> run_session(SessionStart start) {
    SessionTask task(std::move(start));
    co_await task.run();
}

Result<CardLink> session_sender(RecordingCardManager& manager) {
    // Copies the link under the manager's lock; an empty link means no card is connected.
    auto link = manager.locked([](RecordingCardManager::Guarded& guarded) { return guarded.link; });
    if (!link) return fail("设备未连接 / device not connected");
    return std::move(*link);
}

ReplyReceiver<Result<protocol::DeviceMessage>> send_session_request(const CommandSender& sender, Bytes bytes,
                                                                    std::string word,
                                                                    boost::asio::any_io_executor executor) {
    auto [reply, receiver] = make_reply_channel<Result<protocol::DeviceMessage>>(std::move(executor));
    sender.send(SessionCommand{SessionCommand::Request{std::move(bytes), std::move(word), std::move(reply)}});
    // The receiver is returned even if send refused the command; it then reports closed.
    return std::move(receiver);
}

void complete_pending_request(CardSessionContext& context, const protocol::DeviceMessage& message) {
    if (!context.pending) return;
    // Any other word leaves pending in place; an "error" answers whatever request is waiting.
    if (message.word != context.pending->expected_word && message.word != "error") return;
    auto pending = std::move(*context.pending);
    context.pending.reset();
    // The message is delivered even when its word is "error"; callers turn that into a failure
    // with unless_card_error.
    pending.reply.send(message);
}

void write_detached(CardSession& session, Bytes bytes) {
    auto write = [](core::Runtime& runtime, std::shared_ptr<platform::BlePeripheral> peripheral,
                    platform::GattCharacteristic characteristic, Bytes value) -> core::Task<void> {
        (void)co_await write_message(runtime, std::move(peripheral), std::move(characteristic), std::move(value));
    };
    core::Runtime& runtime = session.app.runtime();
    // The task holds its own copy of the peripheral pointer, so the write can complete after the
    // caller returns.
    core::spawn_task(runtime, write(runtime, session.peripheral, session.write_characteristic, std::move(bytes)));
}

Result<protocol::DeviceMessage> unless_card_error(protocol::DeviceMessage message) {
    if (message.word != "error") return message;
    std::string detail;
    // Non-empty fields from index 2 on are joined with "#". Example: fields ["a","b","5","","x"]
    // give the detail " (5#x)".
    for (std::size_t i = 2; i < message.fields.size(); ++i) {
        if (message.fields[i].empty()) continue;
        detail += detail.empty() ? " (" : "#";
        detail += message.fields[i];
    }
    if (!detail.empty()) detail += ")";
    return fail("设备返回错误 / the card answered with an error" + detail);
}

core::Task<Result<void>> write_message(core::Runtime& runtime, std::shared_ptr<platform::BlePeripheral> peripheral,
                                       platform::GattCharacteristic characteristic, Bytes bytes) {
    // The lambda owns the bytes, because the write runs later on the blocking pool.
    auto write = [peripheral, characteristic, bytes = std::move(bytes)] {
        return peripheral->write_without_response(characteristic, bytes);
    };
    auto written = co_await core::run_blocking(runtime, std::move(write));
    if (!written) co_return fail("BLE write failed: " + written.error());
    co_return Result<void>{};
}

}  // namespace quarn::recording_card
