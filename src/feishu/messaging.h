#pragma once
// Inside the module: the bodies of the commands through which the front end speaks as the bot:
// texts, replies, the chat list, the connection test, summary cards, card updates and streaming
// cards. Each reads the configuration and the secret afresh and needs no running bot.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async.h"
#include "feishu/feishu.h"

namespace quarn::feishu {

struct Messaging {
    std::shared_ptr<FeishuHandle> handle;
    const platform::Paths* paths;
};

core::Task<Result<Json>> send_text(Messaging with, std::string text, std::optional<std::string> chat_id);
core::Task<Result<Json>> reply_text(Messaging with, std::string message_id, std::string text);
core::Task<Result<Json>> reply_markdown(Messaging with, std::string message_id, std::string markdown);
// The first page (at most 100) of the chats the bot belongs to.
core::Task<Result<Json>> list_chats(Messaging with);
// {"botName","ok","openId"} from a freshly fetched token that is not cached.
core::Task<Result<Json>> test_connection(Messaging with);

core::Task<Result<Json>> send_summary_card(Messaging with, std::string title, std::string summary,
                                           std::optional<std::string> file_id);
core::Task<Result<Json>> update_markdown_card(Messaging with, std::string message_id, std::string markdown);
// {"cardId","messageId"}: the card entity and the reply that shows it.
core::Task<Result<Json>> stream_start(Messaging with, std::string reply_to, std::string markdown);
core::Task<Result<void>> stream_push(Messaging with, std::string card_id, std::string markdown, std::int64_t sequence);
// Pushes the final text with `sequence`, then ends streaming with `sequence` + 1.
core::Task<Result<void>> stream_finish(Messaging with, std::string card_id, std::string markdown,
                                       std::int64_t sequence);

}  // namespace quarn::feishu
