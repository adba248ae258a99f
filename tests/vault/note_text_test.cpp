// File-name stems, quoting and front matter: the text every note file is made of.
#include <gtest/gtest.h>

#include <string>

#include "vault/vault.h"

namespace quarn::vault {
namespace {

// Concatenates count copies of piece and gives an empty string when count is zero or less; the
// stem cases use it to build titles longer than the 80-character limit.
std::string repeat(std::string_view piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

// Each row traces one title through note_file_name. Path and reserved characters and all control
// characters are dropped, and tabs and line breaks vanish without leaving a space. Runs of spaces,
// ideographic and no-break spaces included, become one space, and a title with nothing left
// becomes untitled.
TEST(NoteFileName, Stems) {
    struct Case {
        std::string title;
        std::string stem;
    };
    // Trailing dots are removed first and then trailing spaces, one pass each, so "a . ." keeps "a
    // ." and "Meeting.  .." keeps "Meeting.". This trim runs after the 80-character cut: 79 a's
    // plus "  b" collapse to 81 characters, the cut leaves a trailing space, and the trim removes
    // it.
    const Case cases[] = {
        {"  a/b:c  ", "abc"},
        {"Hello\tWorld", "HelloWorld"},
        {"Hello   World", "Hello World"},
        {"Hello\nWorld\r\n", "HelloWorld"},
        {"Hello\u3000\u00a0World", "Hello World"},
        {"", "untitled"},
        {"...", "untitled"},
        {"   ", "untitled"},
        {"*?\"<>|\\/:", "untitled"},
        {"a . .", "a ."},
        {"Notes.", "Notes"},
        {"Meeting.  ..", "Meeting."},
        {"句号。", "句号。"},
        {"con", "con"},
        {"x\u0085y\u009fz\u007f", "xyz"},
        {repeat("汉", 100), repeat("汉", 80)},
        {repeat("a", 79) + "  b", repeat("a", 79)},
        {repeat("a", 79) + ".b", repeat("a", 79)},
    };
    for (const Case& c : cases) EXPECT_EQ(note_file_name(c.title), c.stem) << c.title;
}

TEST(QuoteValue, WritesAJsonStringLiteral) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
        {std::string(1, '\0'), "\"\\u0000\""},
        {"中文 / é \x7f", "\"中文 / é \x7f\""},
    };
    for (const Case& c : cases) EXPECT_EQ(quote_value(c.text), c.quoted) << c.text;
}

// The id and both times are quoted, while type and the extra lines go in as given. A fixed source
// line is always added, the tags follow as quoted list items, and a blank line separates the
// closing marker from the body.
TEST(FrontMatter, Golden) {
    FrontMatter matter{.id = "todo:1",
                       .type = "task",
                       .created = "2025-03-01T10:00:00.000Z",
                       .updated = "2025-03-02T10:00:00.000Z",
                       .extra_lines = {"completed: false", "due: 2025-03-09"},
                       .tags = {"quarn", "a \"b\""}};
    EXPECT_EQ(front_matter(matter, "# Title\n\nbody"),
              "---\n"
              "id: \"todo:1\"\n"
              "type: task\n"
              "created: \"2025-03-01T10:00:00.000Z\"\n"
              "updated: \"2025-03-02T10:00:00.000Z\"\n"
              "completed: false\n"
              "due: 2025-03-09\n"
              "source: quarn\n"
              "tags:\n"
              "  - \"quarn\"\n"
              "  - \"a \\\"b\\\"\"\n"
              "---\n"
              "\n"
              "# Title\n\nbody");
}

// Empty times drop their lines, but the tags key stays with no items under it.
TEST(FrontMatter, EmptyTimesAndNoTagsLeaveTheirLinesOut) {
    FrontMatter matter;
    matter.id = "x";
    matter.type = "journal";
    EXPECT_EQ(front_matter(matter, ""),
              "---\nid: \"x\"\ntype: journal\nsource: quarn\ntags:\n---\n\n");
}

TEST(ContentHash, IsSha256InLowerCaseHex) {
    EXPECT_EQ(content_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(content_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace quarn::vault
