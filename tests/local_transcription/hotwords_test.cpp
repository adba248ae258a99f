// Hotword packages: which terms count, the engine's hint text and the replacements.

#include <gtest/gtest.h>

#include "local_transcription/hotwords.h"
#include "store/store_test_support.h"

namespace quarn::local_transcription {
namespace {

using nlohmann::json;

// Converts a JSON array literal into the vector of JSON entries that the hotword functions take,
// so each table row can be written as one array.
std::vector<json> terms(const json& array) { return array.get<std::vector<json>>(); }

// The rows show which terms count. A term is skipped only when "enabled" is exactly false, so the
// string "no" still counts. An empty term still takes a slot, which is why "" and "X" give " X".
// Terms are kept verbatim with their blanks. Entries with a numeric term, no term at all, or no
// object are skipped. An empty list gives empty text.
TEST(HotwordText, TermsThatAreOnJoinedWithOneBlank) {
    const std::pair<json, const char*> rows[] = {
        {json::array({{{"term", "A"}}, {{"term", "B"}, {"enabled", false}}, {{"term", "C"}, {"enabled", "no"}}}), "A C"},
        {json::array({{{"term", ""}}, {{"term", "X"}}}), " X"},
        {json::array({{{"term", " spaced  term "}}, {{"term", 5}}, {{"replacement", "r"}}, json("odd")}),
         " spaced  term "},
        {json::array(), ""},
    };
    for (const auto& [list, text] : rows) EXPECT_EQ(build_hotword_text(terms(list)), text) << list.dump();
}

TEST(HotwordReplacements, Table) {
    // Each row is the input text, the term list, and the text expected after replacement.
    struct Row {
        const char* text;
        json terms;
        const char* replaced;
    };
    // Traced rules: terms apply in list order to the running text, so "ab" becomes "b" and then
    // "c". Each term is one left-to-right pass over non-overlapping matches: "aaa" with a→aa gives
    // six a's without looping, and "aaaa" with aa→b gives "bb". Terms are trimmed but matched
    // case-sensitively and literally, so "quarn" and a double-blank "new  york" stay. Disabled
    // terms, empty terms, and missing or blank-only replacements change nothing. Replacements have
    // their white-space runs collapsed to one blank and their ends trimmed.
    const Row rows[] = {
        {"ab", json::array({{{"term", "ab"}, {"replacement", "b"}}, {{"term", "b"}, {"replacement", "c"}}}), "c"},
        {"aaa", json::array({{{"term", "a"}, {"replacement", "aa"}}}), "aaaaaa"},
        {"Quarn quarn", json::array({{{"term", "  Quarn "}, {"replacement", "Q"}}}), "Q quarn"},
        {"a b", json::array({{{"term", "a"}}, {{"term", "b"}, {"replacement", "   "}}}), "a b"},
        {"abc", json::array({{{"term", "b"}, {"replacement", "x"}, {"enabled", false}}}), "abc"},
        {"abc", json::array({{{"term", ""}, {"replacement", "x"}}}), "abc"},
        {"new  york", json::array({{{"term", "new york"}, {"replacement", "NY"}}}), "new  york"},
        {"会议 会议", json::array({{{"term", "会议"}, {"replacement", "会 议"}}}), "会 议 会 议"},
        {"aaaa", json::array({{{"term", "aa"}, {"replacement", "b"}}}), "bb"},
        {"x", json::array({{{"term", "x"}, {"replacement", "\u3000y\t z\u3000"}}}), "y z"},
        {"unchanged", json::array(), "unchanged"},
    };
    for (const Row& row : rows) EXPECT_EQ(apply_hotword_replacements(row.text, terms(row.terms)), row.replaced) << row.terms.dump();
}

// A pointed-to string has each run of Unicode white space (tab, newline, U+3000, U+00A0, U+2003)
// turned into one blank, with the ends trimmed. A number or a JSON null gives "".
TEST(CollapseText, UnicodeWhiteSpaceRunsBecomeOneBlank) {
    const std::pair<json, const char*> rows[] = {
        {" a \t\n b ", "a b"}, {"\u3000全角\u3000空格\u3000", "全角 空格"}, {"a\u00a0\u2003b", "a b"},
        {"", ""},                {"   ", ""},                                  {5, ""},
        {nullptr, ""},
    };
    for (const auto& [value, text] : rows) EXPECT_EQ(collapse_text_value(&value), text) << value.dump();
    // A null pointer is a separate case from a pointer to a JSON null, and it also gives "".
    EXPECT_EQ(collapse_text_value(nullptr), "");
}

class HotwordPackages : public local_store::testing::StoreTest {};

// "enabled" must be true here; a package without it counts as off, unlike a term without it.
// "terms" must be an array, so the string "A" gives nothing. An unknown id or no id gives an empty
// list, not an error.
TEST_F(HotwordPackages, TermsOfAnEnabledPackageOnly) {
    json listed = json::array({{{"term", "A"}}});
    ASSERT_TRUE(local_store::upsert_record(paths(), kHotwordsCollection, {{"id", "on"}, {"enabled", true}, {"terms", listed}}));
    ASSERT_TRUE(local_store::upsert_record(paths(), kHotwordsCollection, {{"id", "off"}, {"terms", listed}}));
    ASSERT_TRUE(local_store::upsert_record(paths(), kHotwordsCollection, {{"id", "odd"}, {"enabled", true}, {"terms", "A"}}));

    EXPECT_EQ(load_hotword_terms(paths(), "on"), terms(listed));
    for (const char* id : {"off", "odd", "missing"}) EXPECT_EQ(load_hotword_terms(paths(), id), std::vector<json>{}) << id;
    EXPECT_EQ(load_hotword_terms(paths(), std::nullopt), std::vector<json>{});
}

TEST_F(HotwordPackages, AStoreErrorIsAnError) {
    // "{" is not parseable JSON, so loading a package fails as an error instead of returning an
    // empty list.
    local_store::testing::write_bytes(index_of(kHotwordsCollection), "{");
    EXPECT_FALSE(load_hotword_terms(paths(), "on"));
    // Without a package id the store is not read.
    EXPECT_TRUE(load_hotword_terms(paths(), std::nullopt));
}

}  // namespace
}  // namespace quarn::local_transcription
