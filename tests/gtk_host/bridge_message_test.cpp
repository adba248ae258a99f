// The bridge's wire format and page rules, without a display.

#include <gtest/gtest.h>

#include <random>

#include "gtk_host/bridge_message.h"
#include "gtk_host/bridge_script.h"

namespace quarn::host::gtk {
namespace {

// Checks the bridge's message decoder, answer encoder and page rules without a display. Malformed
// inputs are tabled as text plus the exact error expected. Well-formed ones are decoded, and their
// command, body variant and headers are read back. A seeded loop mutates a valid message and only
// requires no crash, a non-empty command on success and the common error prefix on failure. The
// remaining tests check which URIs count as the app's own, how window addresses map under the app
// scheme, which schemes the opener accepts, and how the media base is put into the bridge script.
struct Malformed {
    std::string text;
    std::string error;
};

TEST(BridgeMessage, MalformedMessagesAreRefusedWithTheirReason) {
    // Errors are compared as whole strings, positions included, so a change in the JSON reader's
    // messages or in the order of the checks changes these expectations. In the nesting case the
    // error falls at column 161, inside the 200 opening brackets, so the reader stops before any
    // closing bracket is read.
    const std::vector<Malformed> cases = {
        {"", "invalid bridge message: EOF while parsing a value at line 1 column 0"},
        {"{", "invalid bridge message: EOF while parsing an object at line 1 column 1"},
        {"{\"cmd\":\"a\"} trailing", "invalid bridge message: trailing characters at line 1 column 13"},
        // arguments nested past the reader's limit never reach a command
        {R"({"cmd":"todo_save","args":{"todo":)" + std::string(200, '[') + std::string(200, ']') + "}}",
         "invalid bridge message: recursion limit exceeded at line 1 column 161"},
        {"\"get_app_info\"", "invalid bridge message: not an object"},
        {"[]", "invalid bridge message: not an object"},
        {"null", "invalid bridge message: not an object"},
        {"{}", "invalid bridge message: cmd is not a text"},
        {R"({"cmd":7})", "invalid bridge message: cmd is not a text"},
        {R"({"cmd":null})", "invalid bridge message: cmd is not a text"},
        {R"({"cmd":""})", "invalid bridge message: cmd is empty or too long"},
        {R"({"cmd":")" + std::string(257, 'a') + R"("})", "invalid bridge message: cmd is empty or too long"},
        {R"({"cmd":"x","args":[1]})", "invalid bridge message: args is not an object"},
        {R"({"cmd":"x","args":"a"})", "invalid bridge message: args is not an object"},
        {R"({"cmd":"x","args":{},"bytes":""})", "invalid bridge message: both args and bytes"},
        {R"({"cmd":"x","bytes":5})", "invalid bridge message: bytes are not base64"},
        {R"({"cmd":"x","bytes":"abc"})", "invalid bridge message: bytes are not base64"},
        {R"({"cmd":"x","bytes":"ab=c"})", "invalid bridge message: bytes are not base64"},
        {R"({"cmd":"x","bytes":"===="})", "invalid bridge message: bytes are not base64"},
        {R"({"cmd":"x","bytes":"a!b="})", "invalid bridge message: bytes are not base64"},
        {R"({"cmd":"x","headers":[]})", "invalid bridge message: headers is not an object"},
        {R"({"cmd":"x","headers":{"a":1}})", "invalid bridge message: header values must be texts"},
        {R"({"cmd":"x","window":"main"})", "invalid bridge message: unknown member window"},
    };
    // SCOPED_TRACE labels a failure with the input text, since many entries share the same error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = decode_bridge_message(c.text);
        // ASSERT ends the whole test here, so error() is never read from a message that did
        // decode.
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), c.error);
    }
}

TEST(BridgeMessage, WellFormedMessagesDecode) {
    auto named = decode_bridge_message(R"({"cmd":"open_about_window","args":{"title":"T"},"headers":{"x-a":"1"}})");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->command, "open_about_window");
    // The body is a variant of JSON arguments or raw bytes, and a command sent with args holds the
    // Json alternative.
    EXPECT_EQ(std::get<json::Json>(named->body), json::Json({{"title", "T"}}));
    EXPECT_EQ(named->headers, (shell::Headers{{"x-a", "1"}}));

    // An argument that is an array of bytes arrives as one binary value, nothing deeper does.
    auto artifact = decode_bridge_message(R"({"cmd":"workbuddy_cloud_save_bytes","args":{"bytes":[0,7,255],"path":"/a","n":{"b":[1]}}})");
    ASSERT_TRUE(artifact) << artifact.error();
    const auto& args = std::get<json::Json>(artifact->body);
    ASSERT_TRUE(args["bytes"].is_binary());
    EXPECT_EQ(args["bytes"].get_binary(), (json::Json::binary_t::container_type{0, 7, 255}));
    EXPECT_EQ(args["n"], json::Json::parse(R"({"b":[1]})"));

    // A null args decodes to an empty object rather than to null.
    auto no_args = decode_bridge_message(R"({"cmd":"get_app_info","args":null})");
    ASSERT_TRUE(no_args);
    EXPECT_EQ(std::get<json::Json>(no_args->body), json::Json::object());

    // Raw bytes travel as base64 in a bytes member and decode into the Bytes alternative. The
    // empty string yields no bytes, and one or two padding characters are accepted.
    for (auto [base64, bytes] : std::vector<std::pair<std::string, shell::Bytes>>{
             {"", {}}, {"AA==", {0}}, {"AAE=", {0, 1}}, {"/+8A", {0xff, 0xef, 0}}, {"aGVsbG8=", {'h', 'e', 'l', 'l', 'o'}}}) {
        SCOPED_TRACE(base64);
        auto raw = decode_bridge_message(R"({"cmd":"x","bytes":")" + base64 + "\"}");
        ASSERT_TRUE(raw);
        EXPECT_EQ(std::get<shell::Bytes>(raw->body), bytes);
    }
}

// Random mutations of a valid message never crash the decoder and never yield an empty command.
TEST(BridgeMessage, MutatedMessagesNeverCrash) {
    const std::string seed = R"({"cmd":"get_app_info","args":{"a":[1,"b",null]},"headers":{"h":"v"}})";
    // The fixed seed 7 makes all 20000 rounds the same on every run, so a failure can be
    // reproduced.
    std::mt19937 random(7);
    for (int round = 0; round < 20000; ++round) {
        std::string text = seed;
        // Each round applies 1 to 4 edits. at may equal the size, so an insertion can append at
        // the end, while erase and replace skip that position.
        int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            std::size_t at = random() % (text.size() + 1);
            switch (random() % 3) {
                // Inserted values cover all 256 byte values, including control characters and
                // bytes that are not valid UTF-8.
                case 0: text.insert(at, 1, static_cast<char>(random() % 256)); break;
                case 1: if (at < text.size()) text.erase(at, 1); break;
                default: if (at < text.size()) text[at] = static_cast<char>(random() % 256);
            }
        }
        auto decoded = decode_bridge_message(text);
        // A mutation can still decode, for example one that changes a character inside a string
        // value, and then the command must still be non-empty.
        if (decoded) {
            EXPECT_FALSE(decoded->command.empty());
        } else {
            EXPECT_TRUE(decoded.error().starts_with("invalid bridge message: "));
        }
    }
}

TEST(BridgeMessage, AnswersCarryTheOutcome) {
    // The value is spliced in as already-encoded JSON text and is not quoted again, so a string
    // value arrives as its JSON literal.
    EXPECT_EQ(encode_bridge_answer({true, R"({"a":1})"}), R"({"ok":true,"value":{"a":1}})");
    EXPECT_EQ(encode_bridge_answer({false, R"("Command x not found")"}), R"({"ok":false,"value":"Command x not found"})");
}

TEST(PageRules, OnlyTheAppOriginIsOwn) {
    // Only the lowercase app scheme with host localhost and no port counts. Lookalike hosts, other
    // hosts and schemes, an uppercase scheme, an explicit port and an empty URI are all rejected.
    for (auto uri : {"app://localhost", "app://localhost/", "app://localhost/index.html?window=about", "app://localhost#x"})
        EXPECT_TRUE(is_app_page(uri)) << uri;
    for (auto uri : {"app://localhost.evil/", "app://other/", "http://localhost/", "data:text/html,x", "", "APP://localhost/",
                     "app://localhost:80/"})
        EXPECT_FALSE(is_app_page(uri)) << uri;
}

TEST(PageRules, WindowAddressesGoUnderTheAppScheme) {
    EXPECT_EQ(page_url("index.html"), "app://localhost/index.html");
    EXPECT_EQ(page_url("index.html?window=about"), "app://localhost/index.html?window=about");
    EXPECT_EQ(page_url("/index.html"), "app://localhost/index.html");
    EXPECT_EQ(page_url("https://example.invalid/x"), "https://example.invalid/x");
    EXPECT_EQ(page_url("data:text/html,x"), "data:text/html,x");
}

TEST(PageRules, TheOpenerTakesMailTelAndWebAddressesOnly) {
    // http, https, mailto and tel are accepted. file, javascript, the app scheme itself, other
    // schemes and an empty string are refused.
    for (auto url : {"https://example.invalid/a", "http://example.invalid", "mailto:a@b.invalid", "tel:123"})
        EXPECT_TRUE(opener_allows(url)) << url;
    for (auto url : {"file:///etc/passwd", "javascript:alert(1)", "app://localhost/", "ftp://x", "smb://host/share", ""})
        EXPECT_FALSE(opener_allows(url)) << url;
}

TEST(BridgeScript, TheMediaBaseIsFilledInAsAJavaScriptString) {
    // The placeholder must be replaced by the base written as a quoted JavaScript string, and no
    // copy of the placeholder may remain.
    auto script = bridge_script("http://127.0.0.1:5/tok/");
    EXPECT_NE(script.find(R"(const mediaBase = "http://127.0.0.1:5/tok/";)"), std::string::npos);
    EXPECT_EQ(script.find("__QUARN_MEDIA_BASE__"), std::string::npos);
}

}  // namespace
}  // namespace quarn::host::gtk
