/*
 * Tests of the Feishu card builders and of limit_markdown, which trims white space and cuts
 * markdown at 9000 code points, appending a blank line and an ellipsis. Golden texts fix the JSON
 * of each card, with keys printed by json_text in sorted order.
 */
#include <gtest/gtest.h>

#include "feishu/api.h"
#include "feishu/cards.h"

namespace quarn::feishu {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

TEST(MarkdownLimit, TrimsAndCutsByCodePoints) {
    const std::string suffix = "\n\n\u2026";
    // Trimming removes blanks, tabs, CR and LF, U+3000 and U+00A0. The limit counts code points,
    // so 9000 three-byte characters (27000 bytes) fit. The last case cuts after 8999 letters and a
    // blank, and the blank stays because trimming happens before the cut.
    struct Case {
        std::string name;
        std::string given;
        std::string expected;
    } cases[] = {
        {"short text unchanged", "hello", "hello"},
        {"blanks, tabs, line feeds and U+3000 trimmed", " \t\n\u3000**hi** there\u3000\r\n ", "**hi** there"},
        {"only white space", " \n\t\u3000\u00a0", ""},
        {"exactly 9000 after trimming", "  " + repeat("a", 9000) + "\n", repeat("a", 9000)},
        {"9001 cut to 9000 and the suffix", repeat("a", 9001), repeat("a", 9000) + suffix},
        {"9000 Chinese characters (27000 bytes) fit", repeat("字", 9000), repeat("字", 9000)},
        {"9001 Chinese characters cut between characters", repeat("字", 9001), repeat("字", 9000) + suffix},
        {"white space before the cut stays", repeat("a", 8999) + " b" + repeat("c", 10), repeat("a", 8999) + " " + suffix},
    };
    for (const auto& c : cases) EXPECT_EQ(limit_markdown(c.given), c.expected) << c.name;
}

TEST(Cards, GoldenJsonText) {
    // text_content keeps its blanks and the file element keeps the blanks around its id, while
    // markdown, summary and streaming contents are trimmed; a blank title still gets its bold
    // marks.
    struct Case {
        std::string name;
        Json card;
        std::string text;
    } cases[] = {
        {"text content keeps its blanks", text_content("  hi  "), R"({"text":"  hi  "})"},
        {"markdown card", markdown_card("  **bold** 中文 "),
         R"({"config":{"wide_screen_mode":true},"elements":[{"content":"**bold** 中文","tag":"markdown"}]})"},
        {"summary card", summary_card("  周会  ", " 要点\n- 一 "),
         R"({"config":{"wide_screen_mode":true},"elements":[{"content":"**周会**","tag":"markdown"},)"
         R"({"content":"要点\n- 一","tag":"markdown"}]})"},
        {"blank title", summary_card(" \u3000", "x"),
         R"({"config":{"wide_screen_mode":true},"elements":[{"content":"****","tag":"markdown"},)"
         R"({"content":"x","tag":"markdown"}]})"},
        {"file element", summary_file_element(" f1 "),
         R"({"content":"---\n文件 ID：` f1 `（Quarn → 笔记中查看全文）","tag":"markdown"})"},
        {"streaming card", streaming_card(" first "),
         R"({"body":{"elements":[{"content":"first","element_id":"markdown_1","tag":"markdown"}]},)"
         R"("config":{"streaming_config":{"print_frequency_ms":{"default":70},"print_step":{"default":1},)"
         R"("print_strategy":"fast"},"streaming_mode":true,"summary":{"content":""}},"schema":"2.0"})"},
        {"card reference", card_reference("7355"), R"({"data":{"card_id":"7355"},"type":"card"})"},
        {"streaming off", streaming_off_settings(), R"({"config":{"streaming_mode":false}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_text(c.card), c.text) << c.name;
}

TEST(Cards, LongTitlesStayWholeAndBodiesAreLimited) {
    const Json card = summary_card(repeat("t", 9500), repeat("s", 9500));
    // The title is bolded but never limited: 9500 letters plus four asterisks make 9504 bytes.
    EXPECT_EQ(card["elements"][0]["content"].get<std::string>().size(), 9504u);
    EXPECT_EQ(card["elements"][1]["content"], repeat("s", 9000) + "\n\n\u2026");
    EXPECT_EQ(streaming_card(repeat("m", 9001))["body"]["elements"][0]["content"], repeat("m", 9000) + "\n\n\u2026");
    EXPECT_EQ(markdown_card(repeat("m", 9001))["elements"][0]["content"], repeat("m", 9000) + "\n\n\u2026");
}

}  // namespace
}  // namespace quarn::feishu
