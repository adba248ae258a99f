/*
 * Runs the card commands the front end calls. Each one takes the manager's session link, hands the
 * session a command or a raw request with a fresh reply channel, and waits a bounded time for the
 * answer. Silence or a dropped reply becomes that command's own failure text. Query and delete
 * answers are checked for the card's "error" answer before they touch the session state, and
 * delete then removes the file from the cached list under the session lock.
 */
#include "recording_card/requests.h"

#include "recording_card/queries.h"
#include "recording_card/record_control.h"
#include "recording_card/session.h"
#include "recording_card/transfer.h"

namespace quarn::recording_card {
namespace {

constexpr std::string_view kSessionClosed = "session closed";

boost::asio::any_io_executor executor(const host::AppHandle& app) { return app.runtime().io().get_executor(); }

// What a command hears back: the answer, or its own texts for silence and a closed reply.
template <typename T>
Result<T> answer_of(ReplyOutcome<Result<T>> outcome, std::string_view timed_out, std::string_view interrupted) {
    // An answer, success or failure, passes on unchanged; only the two ReplyEnd cases get this
    // command's own texts.
    if (auto* answer = std::get_if<Result<T>>(&outcome)) return std::move(*answer);
    if (std::get<ReplyEnd>(outcome) == ReplyEnd::timed_out) return fail(std::string(timed_out));
    return fail(std::string(interrupted));
}

// Hands the session a command made from a fresh reply channel; "session closed" when it takes
// no more commands.
template <typename T, typename Make>
core::Task<Result<ReplyReceiver<Result<T>>>> send_command(const host::AppHandle& app, const CardLink& link, Make make) {
    // The channel is made before sending so that the command can carry the sender; if the session
    // refuses the command, the receiver is discarded with it.
    auto [reply, receiver] = make_reply_channel<Result<T>>(executor(app));
    if (!link.sender.send(SessionCommand{make(std::move(reply))})) co_return fail(std::string(kSessionClosed));
    co_return std::move(receiver);
}

}  // namespace

core::Task<Result<void>> query_card(host::AppHandle app, std::shared_ptr<RecordingCardManager> manager, std::string kind) {
    // The kind is checked before the session link is fetched, so an unknown kind fails even
    // without a connected card.
    QueryKind index;
    if (kind == "version")
        index = QueryKind::version;
    else if (kind == "battery")
        index = QueryKind::battery;
    else if (kind == "memory")
        index = QueryKind::memory;
    else
        co_return fail("unknown query kind: " + kind);
    auto link = session_sender(*manager);
    if (!link) co_return fail(link.error());
    // The body sent is the kind itself, e.g. "version" goes out as "*APP#version#"; the kind is
    // also passed as the request's label.
    auto receiver = send_session_request(link->sender, protocol::build_app_message(kind), kind, executor(app));
    auto answer = answer_of(co_await receiver.receive(kQueryWait), kind + " timed out", kind + " interrupted");
    if (!answer) co_return fail(answer.error());
    // The card's "error" answer fails the query; nothing of it is stored.
    auto message = unless_card_error(std::move(*answer));
    if (!message) co_return fail(message.error());
    apply_query_reply(*link->state, *message, index);
    co_return Result<void>{};
}

core::Task<Result<void>> record_on_card(host::AppHandle app, std::shared_ptr<RecordingCardManager> manager,
                                        std::string action, std::optional<std::string> mode) {
    auto link = session_sender(*manager);
    if (!link) co_return fail(link.error());
    // Any mode other than "call" or "media", and no mode at all, gives 0, meeting.
    const unsigned mode_number = mode_index(mode);
    std::optional<SessionCommand> command;
    // Both channels are made up front, but only the one that the chosen command carries is
    // awaited.
    auto [status_sender, status_receiver] = make_reply_channel<Result<RecordingStatus>>(executor(app));
    auto [done_sender, done_receiver] = make_reply_channel<Result<void>>(executor(app));
    bool marking = false;
    if (action == "start")
        command = SessionCommand{SessionCommand::RecordStart{mode_number, std::move(status_sender)}};
    else if (action == "stop")
        command = SessionCommand{SessionCommand::RecordStop{std::move(status_sender)}};
    else if (action == "pause" || action == "resume")
        command = SessionCommand{SessionCommand::RecordPause{action == "pause", std::move(status_sender)}};
    else if (action == "mark") {
        command = SessionCommand{SessionCommand::Mark{std::move(done_sender)}};
        marking = true;
    } else
        co_return fail("unknown record action: " + action);
    // command is set on every path that reaches here, since an unknown action has already
    // returned.
    if (!link->sender.send(std::move(*command))) co_return fail(std::string(kSessionClosed));
    constexpr std::string_view kNoAnswer = "设备未响应 / device did not respond";
    constexpr std::string_view kInterrupted = "请求被中断 / request interrupted";
    if (marking) co_return answer_of(co_await done_receiver.receive(kRecordWait), kNoAnswer, kInterrupted);
    // The status is only checked for failure; on success it is not returned to the caller.
    auto status = answer_of(co_await status_receiver.receive(kRecordWait), kNoAnswer, kInterrupted);
    if (!status) co_return fail(status.error());
    co_return Result<void>{};
}

core::Task<Result<OrderedJson>> list_card_files(host::AppHandle app, std::shared_ptr<RecordingCardManager> manager) {
    auto link = session_sender(*manager);
    if (!link) co_return fail(link.error());
    auto receiver = co_await send_command<std::vector<CardFileEntry>>(
        app, *link, [](auto reply) { return SessionCommand::ListFiles{std::move(reply)}; });
    if (!receiver) co_return fail(receiver.error());
    auto files = answer_of(co_await receiver->receive(kListWait), "file list timed out", "file list interrupted");
    if (!files) co_return fail(files.error());
    co_return to_json(*files);
}

core::Task<Result<void>> delete_card_file(host::AppHandle app, std::shared_ptr<RecordingCardManager> manager,
                                          std::int64_t sn, std::string name) {
    auto link = session_sender(*manager);
    if (!link) co_return fail(link.error());
    // e.g. sn 12 and name "a.opus" give "*APP#delfile#12#a.opus#".
    const Bytes command = protocol::build_app_message("delfile#" + std::to_string(sn) + "#" + name);
    auto receiver = send_session_request(link->sender, command, "delfile", executor(app));
    auto answer =
        answer_of(co_await receiver.receive(kDeleteWait), "delete timed out (device busy?)", "delete interrupted");
    if (!answer) co_return fail(answer.error());
    // A card that answers "error" has deleted nothing.
    auto message = unless_card_error(std::move(*answer));
    if (!message) co_return fail(message.error());
    // Even an answer that is not "error" must parse as a successful delete before the cached entry
    // is removed.
    if (auto deleted = transfer::parse_delete_response(*message); !deleted) co_return fail(deleted.error());
    std::lock_guard lock(link->state->lock);
    // Only entries matching both sn and name are removed; a pair not in the list leaves it
    // unchanged.
    std::erase_if(link->state->files, [&](const CardFileEntry& entry) { return entry.sn == sn && entry.name == name; });
    co_return Result<void>{};
}

core::Task<Result<void>> download_card_file(host::AppHandle app, std::shared_ptr<RecordingCardManager> manager,
                                            DownloadRequest request) {
    auto link = session_sender(*manager);
    if (!link) co_return fail(link.error());
    // The name becomes part of two file names: a name that would leave the folder is refused.
    if (auto safe = check_file_name(request.name); !safe) co_return fail(safe.error());
    // The awaited answer is the session's reply to the Download command, reported as a transfer
    // start; no file data comes back here.
    auto receiver = co_await send_command<void>(app, *link, [&](auto reply) {
        return SessionCommand::Download{request.sn,          request.name,        request.size,
                                        request.frame_bytes, request.auto_delete, std::move(reply)};
    });
    if (!receiver) co_return fail(receiver.error());
    co_return answer_of(co_await receiver->receive(kTransferCommandWait), "transfer start timed out",
                        "transfer start interrupted");
}

core::Task<Result<void>> cancel_card_download(host::AppHandle app, std::shared_ptr<RecordingCardManager> manager) {
    auto link = session_sender(*manager);
    if (!link) co_return fail(link.error());
    // Cancel uses the same bounded wait as the download start, with its own failure texts.
    auto receiver = co_await send_command<void>(
        app, *link, [](auto reply) { return SessionCommand::CancelDownload{std::move(reply)}; });
    if (!receiver) co_return fail(receiver.error());
    co_return answer_of(co_await receiver->receive(kTransferCommandWait), "cancel timed out", "cancel interrupted");
}

}  // namespace quarn::recording_card
