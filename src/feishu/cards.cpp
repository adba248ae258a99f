// The card and content builders.
#include "feishu/cards.h"

#include "core/text.h"

namespace quarn::feishu {
namespace {

// Builds the JSON the bot posts as cards and message content, with markdown_element and wide_card
// as the shared pieces. Each Markdown body passes through limit_markdown, which trims white space
// and, beyond kMarkdownLimit code points, keeps the first kMarkdownLimit and adds kCutSuffix.
// markdown_card and summary_card wrap their elements in a wide-screen 1.0 card. streaming_card
// builds a schema 2.0 card whose single element carries kStreamingElement as its id, with fixed
// print settings and an empty summary. card_reference points a message at a card entity, and
// streaming_off_settings ends streaming.
Json markdown_element(std::string content) { return {{"content", std::move(content)}, {"tag", "markdown"}}; }

Json wide_card(Json elements) {
    return {{"config", {{"wide_screen_mode", true}}}, {"elements", std::move(elements)}};
}

}  // namespace

std::string limit_markdown(std::string_view markdown) {
    const std::string_view trimmed = core::trim_white_space(markdown);
    const std::string_view head = core::utf8_prefix(trimmed, kMarkdownLimit);
    if (head.size() == trimmed.size()) return std::string(trimmed);
    return std::string(head) + std::string(kCutSuffix);
}

Json text_content(std::string_view text) { return {{"text", std::string(text)}}; }

Json markdown_card(std::string_view markdown) {
    return wide_card(Json::array({markdown_element(limit_markdown(markdown))}));
}

Json summary_card(std::string_view title, std::string_view summary) {
    std::string bold = "**" + std::string(core::trim_white_space(title)) + "**";
    return wide_card(Json::array({markdown_element(std::move(bold)), markdown_element(limit_markdown(summary))}));
}

Json summary_file_element(std::string_view file_id) {
    return markdown_element("---\n文件 ID：`" + std::string(file_id) + "`（Quarn → 笔记中查看全文）");
}

Json streaming_card(std::string_view markdown) {
    Json element = markdown_element(limit_markdown(markdown));
    element["element_id"] = kStreamingElement;
    Json streaming_config = {{"print_frequency_ms", {{"default", 70}}},
                             {"print_step", {{"default", 1}}},
                             {"print_strategy", "fast"}};
    return {{"body", {{"elements", Json::array({std::move(element)})}}},
            {"config", {{"streaming_config", std::move(streaming_config)},
                        {"streaming_mode", true},
                        {"summary", {{"content", ""}}}}},
            {"schema", "2.0"}};
}

Json card_reference(std::string_view card_id) {
    return {{"data", {{"card_id", std::string(card_id)}}}, {"type", "card"}};
}

Json streaming_off_settings() { return {{"config", {{"streaming_mode", false}}}}; }

}  // namespace quarn::feishu
