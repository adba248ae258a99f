#pragma once
// The content the bot posts: text, Markdown cards, summary cards, streaming cards and the small
// objects around them. Pure builders: values in, a JSON value out (members in key order).

#include <string>
#include <string_view>

#include "feishu/feishu.h"

namespace quarn::feishu {

// The longest Markdown body a card carries, in code points, and what marks a cut.
inline constexpr std::size_t kMarkdownLimit = 9000;
inline constexpr std::string_view kCutSuffix = "\n\n\u2026";
// The element of a streaming card whose text the pushes replace.
inline constexpr std::string_view kStreamingElement = "markdown_1";

// Trimmed; beyond kMarkdownLimit code points, the first kMarkdownLimit and kCutSuffix.
std::string limit_markdown(std::string_view markdown);

// {"text": text}, the text unchanged.
Json text_content(std::string_view text);
// Card JSON 1.0 with one Markdown element.
Json markdown_card(std::string_view markdown);
// Card JSON 1.0: the bold trimmed title, then the limited summary.
Json summary_card(std::string_view title, std::string_view summary);
// The summary card's last element, naming the note's file id exactly as given.
Json summary_file_element(std::string_view file_id);
// Card JSON 2.0 in streaming mode with the one element kStreamingElement.
Json streaming_card(std::string_view markdown);
// A message's content that shows the card entity `card_id`.
Json card_reference(std::string_view card_id);
// The card settings that end streaming.
Json streaming_off_settings();

}  // namespace quarn::feishu
