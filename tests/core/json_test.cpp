/*
 * Tests the JSON layer in two forms. parse turns text into a generic Json value, while decode_text
 * and decode_value fill typed C++ values through decode overloads such as those for Gap and Role
 * below. Errors are strings: those read from text end with a line and column, and the same fault
 * read from an already parsed Json gives the same text without the position. The tests cover
 * syntax errors, a 128-level nesting limit, compact byte arrays at a chosen depth, numeric ranges,
 * records in object or array form, and variants named by string or by single-key object.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/json.h"

namespace quarn::json {
namespace {

// Builds levels opening brackets followed by as many closing ones; nested(2) is "[[]]".
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A record with required, optional and nullable fields.
struct Gap {
    std::string track;
    std::uint64_t start_ms = 0;
    // Left empty both when the key is absent and when its value is null.
    std::optional<std::string> reason;
    // Absent leaves it empty, but a null value is refused, unlike reason.
    std::vector<std::uint16_t> channels;
};

// The order of this list also fixes the array form: track, startMs, reason, channels. Only the
// first two must appear there.
Result<void> decode(const Value& value, Gap& gap) {
    return decode_struct(value, "Gap",
                         {required("track", gap.track), required("startMs", gap.start_ms), optional("reason", gap.reason),
                          optional("channels", gap.channels)});
}

enum class Role { Mic, System };

Result<void> decode(const Value& value, Role& role) {
    static constexpr std::array<std::string_view, 2> kNames{"mic", "system"};
    // decode_variant yields the index of the matching name in kNames, so 0 maps to mic and any
    // other index to system.
    role = TRY(decode_variant(value, kNames)) == 0 ? Role::Mic : Role::System;
    return {};
}

// The same text through the generic parser and the typed reader's document.
std::string parse_error(std::string_view text) {
    // Both parsers must refuse with identical messages. If either accepts, the returned "parsed"
    // makes the row fail visibly.
    auto value = parse(text);
    auto document = Document::parse(text);
    if (value || document) return "parsed";
    EXPECT_EQ(value.error(), document.error()) << text;
    return value.error();
}

TEST(JsonParse, SyntaxErrorsNameTheFaultAndWhereReadingStopped) {
    // Columns count the bytes read so far, so an empty text reports column 0. A NUL byte after a
    // complete value is trailing data, not an end of text. In the recursion rows, the object plus
    // 128 arrays makes 129 levels; the limit trips at the 129th opening bracket, column 5 + 128 =
    // 133.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   \n ", "EOF while parsing a value at line 2 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"[1] [2]", "trailing characters at line 1 column 5"},
        {std::string("{}\0", 3), "trailing characters at line 1 column 3"},
        {std::string("[1] \n\0x", 7), "trailing characters at line 2 column 1"},
        {std::string("\"a\"\0", 4), "trailing characters at line 1 column 4"},
        {std::string("12\0", 3), "trailing characters at line 1 column 3"},
        {std::string("\0", 1), "expected value at line 1 column 1"},
        {std::string("[1\0]", 4), "expected `,` or `]` at line 1 column 3"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {R"([1,2)", "EOF while parsing a list at line 1 column 4"},
        {R"([1,)", "EOF while parsing a value at line 1 column 3"},
        {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        {R"({5:1})", "key must be a string at line 1 column 2"},
        {R"({"a":1,5:1})", "key must be a string at line 1 column 8"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {R"([1,])", "trailing comma at line 1 column 4"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {R"([1 2])", "expected `,` or `]` at line 1 column 4"},
        {R"([1,}])", "expected value at line 1 column 4"},
        {R"([,1])", "expected value at line 1 column 2"},
        {R"({"a":tru})", "expected ident at line 1 column 9"},
        {R"({"a":nul)", "EOF while parsing a value at line 1 column 8"},
        {R"({"a":01})", "invalid number at line 1 column 7"},
        {R"([-])", "invalid number at line 1 column 3"},
        {R"([1.x])", "invalid number at line 1 column 4"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {R"([1.5e400])", "number out of range at line 1 column 8"},
        {R"(["a\x"])", "invalid escape at line 1 column 5"},
        {"[\"a\tb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {R"(["\udc00"])", "lone leading surrogate in hex escape at line 1 column 8"},
        {R"(["\ud800x"])", "unexpected end of hex escape at line 1 column 9"},
        {"[\"\xFF\"]", "invalid unicode code point at line 1 column 3"},
        {R"(["ab)", "EOF while parsing a string at line 1 column 4"},
        {R"({"ab)", "EOF while parsing a string at line 1 column 4"},
        {"[\n  1,\n  oops\n]", "expected value at line 3 column 3"},
        {"[\n  1,\n  nope\n]", "expected ident at line 3 column 4"},
        {"@", "expected value at line 1 column 1"},
        {R"({"x":)" + nested(128) + "}", "recursion limit exceeded at line 1 column 133"},
        {nested(129), "recursion limit exceeded at line 1 column 129"},
    };
    for (const auto& [text, message] : rows) EXPECT_EQ(parse_error(text), message) << text;
}

TEST(JsonParse, NestingUpToTheLimitParses) {
    // 128 levels is the most allowed: bare arrays, or an object holding 127 arrays.
    EXPECT_TRUE(parse(nested(128)));
    EXPECT_TRUE(Document::parse(R"({"x":)" + nested(127) + "}"));
}

// Deep nesting once crashed writing a value and blew a small argument up into a huge file.
TEST(JsonParse, VeryDeepNestingIsRefusedWithoutRecursing) {
    // Both arrays and objects are tried, since each opens a level. Only the message prefix is
    // checked because the column depends on the shape.
    const std::string deep = std::string(60'000, '[') + std::string(60'000, ']');
    const std::string deep_objects = [] {
        std::string text;
        for (int i = 0; i < 60'000; ++i) text += R"({"a":)";
        return text + "1" + std::string(60'000, '}');
    }();
    for (const std::string& text : {deep, deep_objects}) {
        auto value = parse(text);
        ASSERT_FALSE(value);
        EXPECT_TRUE(value.error().starts_with("recursion limit exceeded at line 1 column ")) << value.error();
        // Document::parse is checked only for refusal here.
        EXPECT_FALSE(Document::parse(text));
    }
}

TEST(JsonParse, GenericValues) {
    auto value = parse(" {\"b\": [1, -2, 2.5, true, null, \"\\u00e9\\uD83D\\uDE00\"], \"a\": {}, \"b2\": -0}\r\n\t");
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(*value, Json::parse(R"({"a":{},"b":[1,-2,2.5,true,null,"é😀"],"b2":-0.0})"));
    // -0 is kept as a floating value rather than the integer 0.
    EXPECT_TRUE((*value)["b2"].is_number_float());

    // In the generic parse a repeated key keeps its last value.
    auto twice = parse(R"({"a":1,"a":{"x":2}})");
    ASSERT_TRUE(twice) << twice.error();
    EXPECT_EQ(*twice, Json::parse(R"({"a":{"x":2}})"));
}

TEST(JsonParse, ByteArraysAtTheirDepthStayCompact) {
    // Json::binary holds raw bytes, so a compact array compares unequal to a plain array of the
    // same numbers.
    auto bytes = [](std::vector<std::uint8_t> items) { return Json::binary(std::move(items)); };
    struct Row {
        std::string text;
        std::size_t depth;
        Json expected;
    } rows[] = {
        {R"({"b":[0,1,255],"n":3})", 2, Json{{"b", bytes({0, 1, 255})}, {"n", 3}}},
        {R"([7, 8 ,9])", 1, bytes({7, 8, 9})},
        {R"({"a":{"b":[1,2]}})", 3, Json{{"a", {{"b", bytes({1, 2})}}}}},
        // Anything else in the array, or an array at another depth, is parsed as usual.
        {R"({"b":[1,256]})", 2, Json::parse(R"({"b":[1,256]})")},
        {R"({"b":[1,-1]})", 2, Json::parse(R"({"b":[1,-1]})")},
        {R"({"b":[1,2.0]})", 2, Json::parse(R"({"b":[1,2.0]})")},
        {R"({"b":[1,1e2]})", 2, Json::parse(R"({"b":[1,1e2]})")},
        {R"({"b":[1,"2"]})", 2, Json::parse(R"({"b":[1,"2"]})")},
        {R"({"b":[1,2,[3]]})", 2, Json::parse(R"({"b":[1,2,[3]]})")},
        {R"({"b":[1,{"c":2},3]})", 2, Json::parse(R"({"b":[1,{"c":2},3]})")},
        {R"({"b":[[1,2]]})", 2, Json::parse(R"({"b":[[1,2]]})")},
        {R"({"b":[]})", 2, Json::parse(R"({"b":[]})")},
        {R"({"b":[1,2]})", 0, Json::parse(R"({"b":[1,2]})")},
        {R"({"b":[1,2]})", 1, Json::parse(R"({"b":[1,2]})")},
    };
    // byte_array_depth counts levels from the top: 1 is a root array, 2 an array inside the root
    // object, 3 one level deeper. An array at that depth becomes binary only if it is non-empty
    // and every element is written as a plain integer from 0 to 255; 1e2 stays a number although
    // its value is 100.
    for (const Row& row : rows) {
        auto value = parse(row.text, ParseOptions{.byte_array_depth = row.depth});
        ASSERT_TRUE(value) << row.text << ": " << value.error();
        EXPECT_EQ(*value, row.expected) << row.text << " gave " << value->dump();
    }
    // Refusals keep their texts and places.
    EXPECT_EQ(parse(R"({"b":[1,2,]})", ParseOptions{.byte_array_depth = 2}).error(), "trailing comma at line 1 column 11");
    EXPECT_EQ(parse(R"({"b":[1,02]})", ParseOptions{.byte_array_depth = 2}).error(), "invalid number at line 1 column 10");
}

TEST(JsonParse, AByteArrayOfThirtyTwoMebibytesIsOneValue) {
    // 32 Mi elements cycling through 0 to 255. The reserve allows up to four bytes each ("255," is
    // the longest) so building the text does not reallocate.
    constexpr std::size_t kCount = 32u << 20;
    std::string text = "{\"bytes\":[";
    text.reserve(kCount * 4 + 16);
    for (std::size_t i = 0; i < kCount; ++i) {
        text += std::to_string(i % 256);
        text += ',';
    }
    // Turns the final comma into the closing bracket.
    text.back() = ']';
    text += '}';
    auto value = parse(text, ParseOptions{.byte_array_depth = 2});
    ASSERT_TRUE(value) << value.error();
    const auto& bytes = (*value)["bytes"];
    ASSERT_TRUE(bytes.is_binary());
    ASSERT_EQ(bytes.get_binary().size(), kCount);
    // Indexes 255 and 256 straddle the wrap from 255 back to 0, and the last index checks nothing
    // was dropped at the end.
    for (std::size_t i : {std::size_t{0}, std::size_t{255}, std::size_t{256}, kCount - 1})
        EXPECT_EQ(bytes.get_binary()[i], i % 256) << i;
}

// Each row reads the same JSON from a text (with positions) and from a parsed value (without).
struct TypedRow {
    std::string text;
    std::string error;  // without position
    std::string position;
};

template <typename T>
void expect_both_refuse(const std::vector<TypedRow>& rows) {
    for (const auto& row : rows) {
        // The text form must append the position; the value form, read from Json::parse output,
        // must give the bare message.
        auto from_text = decode_text<T>(row.text);
        ASSERT_FALSE(from_text) << row.text;
        EXPECT_EQ(from_text.error(), row.error + " at line 1 column " + row.position) << row.text;
        auto from_value = decode_value<T>(Json::parse(row.text));
        ASSERT_FALSE(from_value) << row.text;
        EXPECT_EQ(from_value.error(), row.error) << row.text;
    }
}

TEST(JsonTyped, ScalarsRefuseOtherKindsAndNumbersOutsideTheirType) {
    // Integers out of range are an "invalid value", other kinds an "invalid type". Scalars report
    // the column after their token, while containers report the bytes before they start: 0 for
    // "[1]", 1 for " {}".
    expect_both_refuse<std::uint16_t>({
        {"70000", "invalid value: integer `70000`, expected u16", "5"},
        {"-1", "invalid value: integer `-1`, expected u16", "2"},
        {"1.5", "invalid type: floating point `1.5`, expected u16", "3"},
        {"1e2", "invalid type: floating point `100.0`, expected u16", "3"},
        {"true", "invalid type: boolean `true`, expected u16", "4"},
        {R"("1")", R"(invalid type: string "1", expected u16)", "3"},
        {"null", "invalid type: null, expected u16", "4"},
        {"[1]", "invalid type: sequence, expected u16", "0"},
        {" {}", "invalid type: map, expected u16", "1"},
    });
    expect_both_refuse<std::int64_t>({
        {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64", "19"},
        {"12.5", "invalid type: floating point `12.5`, expected i64", "4"},
        {"3.0", "invalid type: floating point `3.0`, expected i64", "3"},
    });
    // 99999999999999999999 does not fit a 64-bit integer, so it is read as a float. Floats print
    // in a short form: exponent notation below 1e-5 and from 1e16 up, and plain decimals with a
    // trailing .0 between those bounds.
    expect_both_refuse<std::uint32_t>({
        {"99999999999999999999", "invalid type: floating point `1e20`, expected u32", "20"},
        {"0.000001", "invalid type: floating point `1e-6`, expected u32", "8"},
        {"0.00001", "invalid type: floating point `0.00001`, expected u32", "7"},
        {"1e15", "invalid type: floating point `1000000000000000.0`, expected u32", "4"},
        {"1e16", "invalid type: floating point `1e16`, expected u32", "4"},
        {"-2.5e-7", "invalid type: floating point `-2.5e-7`, expected u32", "7"},
    });
    expect_both_refuse<bool>({{R"("true")", R"(invalid type: string "true", expected a boolean)", "6"}});
    expect_both_refuse<std::string>({
        {"5", "invalid type: integer `5`, expected a string", "1"},
        {R"(["a"])", "invalid type: sequence, expected a string", "0"},
    });
    expect_both_refuse<double>({{R"("loud")", R"(invalid type: string "loud", expected f64)", "6"}});
    expect_both_refuse<std::vector<std::string>>({
        {R"("a")", R"(invalid type: string "a", expected a sequence)", "3"},
        {R"(["a",1])", "invalid type: integer `1`, expected a string", "6"},
    });
    expect_both_refuse<std::vector<std::uint8_t>>({{"[0,256]", "invalid value: integer `256`, expected u8", "6"}});
    // A fixed array needs exactly as many elements; the column lies just after the closing
    // bracket.
    expect_both_refuse<std::array<std::uint64_t, 2>>({
        {"[5]", "invalid length 1, expected an array of length 2", "3"},
        {"null", "invalid type: null, expected an array of length 2", "4"},
    });
    expect_both_refuse<std::map<std::string, bool>>({{"null", "invalid type: null, expected a map", "4"}});
}

TEST(JsonTyped, ScalarsAndContainersDecode) {
    // The extreme values of both 64-bit types decode exactly.
    EXPECT_EQ(decode_text<std::int64_t>("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(decode_text<std::uint64_t>("18446744073709551615"), UINT64_MAX);
    // An integer text is accepted where a double is expected.
    EXPECT_EQ(decode_text<double>("3"), 3.0);
    EXPECT_EQ(decode_value<std::uint64_t>(Json(std::int64_t{7})), 7u);  // built in the program as signed
    EXPECT_EQ(decode_text<std::optional<std::string>>("null"), std::nullopt);
    EXPECT_EQ(decode_text<std::optional<std::string>>(R"("x")"), "x");
    EXPECT_EQ(decode_text<Json>(R"({"b":[1,{"c":null}],"a":"x"})"), Json::parse(R"({"a":"x","b":[1,{"c":null}]})"));
    // Unlike records, a map accepts repeated keys, and the last one wins.
    auto map = decode_text<std::map<std::string, int>>(R"({"zh":1,"en":2,"zh":3})");
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ(*map, (std::map<std::string, int>{{"en", 2}, {"zh", 3}}));
}

TEST(JsonTyped, StringsAreQuotedWithEscapesInTexts) {
    EXPECT_EQ(describe(Json("a\"b\\c\n\t\r")), R"(string "a\"b\\c\n\t\r")");
    EXPECT_EQ(describe(Json(std::string("x\0y\x01", 4))), R"(string "x\0y\u{1}")");
    EXPECT_EQ(describe(Json("é😀\u200b")), "string \"é😀\\u{200b}\"");
    // Built in the program from bytes that are not UTF-8: replaced, never copied into the text.
    EXPECT_EQ(describe(Json("a\xFF\xC3")), "string \"a\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(JsonRecord, ObjectFormTakesMembersInAnyOrderAndSkipsUnknownOnes) {
    // Keys come in any order, an unknown key is skipped together with all its nested content, a
    // null reason stays empty, and the absent channels stays empty.
    auto gap = decode_text<Gap>(R"({"zzz":{"deep":[1,{"k":null}]},"startMs":5,"track":"mic","reason":null})");
    ASSERT_TRUE(gap) << gap.error();
    EXPECT_EQ(gap->track, "mic");
    EXPECT_EQ(gap->start_ms, 5u);
    EXPECT_FALSE(gap->reason);
    EXPECT_TRUE(gap->channels.empty());
}

TEST(JsonRecord, ArrayFormTakesFieldsInOrderAndMayStopAfterTheLastRequiredOne) {
    // The array form stops after the two required fields, so reason and channels keep their
    // defaults.
    auto gap = decode_text<Gap>(R"(["mic",5])");
    ASSERT_TRUE(gap) << gap.error();
    EXPECT_EQ(gap->track, "mic");
    EXPECT_EQ(gap->start_ms, 5u);
    gap = decode_value<Gap>(Json::parse(R"(["sys",6,"r",[1,2]])"));
    ASSERT_TRUE(gap) << gap.error();
    EXPECT_EQ(gap->reason, "r");
    EXPECT_EQ(gap->channels, (std::vector<std::uint16_t>{1, 2}));
}

TEST(JsonRecord, RefusalsInBothForms) {
    // A missing field is reported at the closing brace, column 14 for {"reason":"r"}. A too-short
    // array reports the column after its bracket, even though only two of the four elements are
    // required. [["t"],1] fails at column 1, where the nested array starts.
    expect_both_refuse<Gap>({
        {"5", "invalid type: integer `5`, expected struct Gap", "1"},
        {R"("x")", R"(invalid type: string "x", expected struct Gap)", "3"},
        {"null", "invalid type: null, expected struct Gap", "4"},
        {R"({"reason":"r"})", "missing field `track`", "14"},
        {R"({"track":"t"})", "missing field `startMs`", "13"},
        {R"({"track":"t","startMs":-5})", "invalid value: integer `-5`, expected u64", "25"},
        {R"({"track":"t","startMs":1,"reason":5})", "invalid type: integer `5`, expected a string", "35"},
        {R"({"track":"t","startMs":1,"channels":null})", "invalid type: null, expected a sequence", "40"},
        {"[]", "invalid length 0, expected struct Gap with 4 elements", "2"},
        {R"(["t"])", "invalid length 1, expected struct Gap with 4 elements", "5"},
        {R"([["t"],1])", "invalid type: sequence, expected a string", "1"},
    });
}

TEST(JsonRecord, AKeyGivenTwiceIsRefusedInText) {
    // A repeated known key is reported after the key and any whitespace that follows it, just
    // before its colon: column 20 in the first row, 22 in the second. The third row fails only at
    // the closing brace, column 25.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {R"({"track":"a","track":"a"})", "duplicate field `track` at line 1 column 20"},
        {R"({"track":"a", "track" :"a"})", "duplicate field `track` at line 1 column 22"},
        // unknown keys may repeat
        {R"({"x":1,"x":2,"track":"a"})", "missing field `startMs` at line 1 column 25"},
    };
    for (const auto& [text, message] : rows) {
        auto gap = decode_text<Gap>(text);
        ASSERT_FALSE(gap) << text;
        EXPECT_EQ(gap.error(), message) << text;
    }
}

// A text stops at the first element too many; a parsed value counts all of them.
TEST(JsonRecord, AnArrayTooLong) {
    // A Gap takes at most four elements, so the fifth, the 5 at column 16, is refused.
    EXPECT_EQ(decode_text<Gap>(R"(["t",1,null,[],5])").error(), "trailing characters at line 1 column 16");
    EXPECT_EQ(decode_value<Gap>(Json::parse(R"(["t",1,null,[],5,6])")).error(),
              "invalid length 6, expected fewer elements in array");
    using Pair = std::array<int, 2>;
    // The 3 sits at column 6.
    EXPECT_EQ(decode_text<Pair>("[1,2,3]").error(), "trailing characters at line 1 column 6");
    EXPECT_EQ(decode_value<Pair>(Json::parse("[1,2,3]")).error(), "invalid length 3, expected fewer elements in array");
}

TEST(JsonVariant, NameOrSingleKeyObjectWithNull) {
    // Either a bare name string or a one-key object whose value is null selects a variant, and
    // spaces inside the object are allowed.
    EXPECT_EQ(decode_text<Role>(R"("system")"), Role::System);
    EXPECT_EQ(decode_text<Role>(R"({ "mic" : null })"), Role::Mic);
    EXPECT_EQ(decode_value<Role>(Json::parse(R"({"system":null})")), Role::System);
    // Names match case-sensitively, and the single key's value must be null. A second key is
    // refused only at the end of the object, column 18.
    expect_both_refuse<Role>({
        {R"("Mic")", "unknown variant `Mic`, expected `mic` or `system`", "5"},
        {R"({"Mic":null})", "unknown variant `Mic`, expected `mic` or `system`", "6"},
        {R"({"mic":5})", "invalid type: integer `5`, expected unit", "8"},
        {R"({"mic":null,"x":1})", "invalid value: map, expected map with a single key", "18"},
        {"{}", "invalid value: map, expected map with a single key", "2"},
        {"5", "invalid type: integer `5`, expected string or map", "1"},
    });
    static constexpr std::array<std::string_view, 3> kThree{"a", "b", "c"};
    // With more than two names the message lists them all after "one of".
    EXPECT_EQ(decode_variant(Value(Json("d")), kThree).error(), "unknown variant `d`, expected one of `a`, `b`, `c`");
}

TEST(JsonPosition, LinesAndColumnsCountBytes) {
    // The line count advances at each newline and the column restarts. Column 17 on the third line
    // is the end of true: two spaces, the 9-byte key, the colon, a space and four letters.
    auto gap = decode_text<Gap>("{\n  \"track\": \"é\",\n  \"startMs\": true\n}");
    ASSERT_FALSE(gap);
    EXPECT_EQ(gap.error(), "invalid type: boolean `true`, expected u64 at line 3 column 17");
}

}  // namespace
}  // namespace quarn::json
