#pragma once
// How the card's session task is reached: the commands that handlers send it, each with its own
// reply, and the inbox where those commands and the card's notifications wait for the task. The
// command channel is unbounded and closes when the last sender is gone (the link was dropped);
// a command sent to a session that has ended is dropped, so its reply closes at once.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "recording_card/protocol.h"
#include "recording_card/records.h"
#include "recording_card/reply_channel.h"

namespace quarn::recording_card {

struct SessionCommand {
    // A framed command whose answer is the card's next message with `word` (or "error").
    struct Request {
        Bytes bytes;
        std::string word;
        ReplySender<Result<protocol::DeviceMessage>> reply;
    };
    struct ListFiles {
        ReplySender<Result<std::vector<CardFileEntry>>> reply;
    };
    struct Download {
        std::int64_t sn = 0;
        std::string name;
        std::int64_t size = 0;
        std::int64_t frame_bytes = 80;
        bool auto_delete = false;
        ReplySender<Result<void>> reply;
    };
    struct CancelDownload {
        ReplySender<Result<void>> reply;
    };
    struct RecordStart {
        unsigned mode = 0;
        ReplySender<Result<RecordingStatus>> reply;
    };
    struct RecordStop {
        ReplySender<Result<RecordingStatus>> reply;
    };
    struct RecordPause {
        bool pause = true;
        ReplySender<Result<RecordingStatus>> reply;
    };
    struct Mark {
        ReplySender<Result<void>> reply;
    };
    std::variant<Request, ListFiles, Download, CancelDownload, RecordStart, RecordStop, RecordPause, Mark> value;
};

// What waits for the session task: the card's notification values (none: the stream ended) and
// the commands. Pushed from any thread; taken by the task alone.
class SessionInbox {
public:
    explicit SessionInbox(boost::asio::any_io_executor executor) : m_waker(std::move(executor)) {}

    void push_notification(std::optional<Bytes> value) {
        {
            std::lock_guard lock(m_mutex);
            m_notifications.push_back(std::move(value));
        }
        m_waker.ring();
    }

    // False when the session takes no more commands; the command is dropped then.
    bool push_command(SessionCommand command) {
        {
            std::lock_guard lock(m_mutex);
            if (m_refusing) return false;
            m_commands.push_back(std::move(command));
        }
        m_waker.ring();
        return true;
    }

    // The last sender is gone.
    void close_commands() {
        {
            std::lock_guard lock(m_mutex);
            m_senders_gone = true;
        }
        m_waker.ring();
    }

    // The session ended: later commands are refused and queued ones dropped unanswered.
    void refuse_commands() {
        std::deque<SessionCommand> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_refusing = true;
            dropped.swap(m_commands);
        }
    }

    void ring() { m_waker.ring(); }

    // Outer none: nothing waits; inner none: the stream ended.
    std::optional<std::optional<Bytes>> take_notification() {
        std::lock_guard lock(m_mutex);
        if (m_notifications.empty()) return std::nullopt;
        auto value = std::move(m_notifications.front());
        m_notifications.pop_front();
        return value;
    }

    std::optional<SessionCommand> take_command() {
        std::lock_guard lock(m_mutex);
        if (m_commands.empty()) return std::nullopt;
        auto command = std::move(m_commands.front());
        m_commands.pop_front();
        return command;
    }

    // The channel is closed and drained.
    bool commands_closed() const {
        std::lock_guard lock(m_mutex);
        return m_senders_gone && m_commands.empty();
    }

    core::Task<bool> wait_for(core::Duration limit) { return m_waker.wait_for(limit); }

private:
    mutable std::mutex m_mutex;
    std::deque<std::optional<Bytes>> m_notifications;
    std::deque<SessionCommand> m_commands;
    bool m_senders_gone = false;
    bool m_refusing = false;
    Waker m_waker;
};

// The sending end of a session's command channel. Copies share it; the channel closes when the
// last copy is gone.
class CommandSender {
public:
    explicit CommandSender(std::shared_ptr<SessionInbox> inbox)
        : m_token(std::make_shared<Token>(std::move(inbox))) {}

    // False when the session takes no more commands; the command (and its reply) is dropped.
    bool send(SessionCommand command) const { return m_token->inbox->push_command(std::move(command)); }

private:
    struct Token {
        explicit Token(std::shared_ptr<SessionInbox> to) : inbox(std::move(to)) {}
        ~Token() { inbox->close_commands(); }
        std::shared_ptr<SessionInbox> inbox;
    };
    std::shared_ptr<Token> m_token;
};

}  // namespace quarn::recording_card
