/*
 * Tests attachment_save and attachment_text against a ScriptedHttpServer whose route maps each
 * request target to a scripted reply: plain bodies, an empty one, non-UTF-8 text, status errors,
 * redirects and redirect chains, refused schemes, bodies over the cap and stalls. Limits are short
 * so stalls end within seconds, and the 1000-byte cap is probed at and over its edge.
 * Parameterized rows compare one string, either "ok: " plus the text or the exact error text.
 */
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "storage/attachments.h"
#include "storage_test_support.h"
#include "support/http_server.h"

namespace quarn::storage {
namespace {

using quarn::testing::HttpReply;
using quarn::testing::RecordedRequest;
using quarn::testing::ScriptedHttpServer;

// Short limits so that stalled servers end the tests quickly.
AttachmentLimits test_limits() {
    AttachmentLimits limits;
    limits.connect_timeout = std::chrono::milliseconds(2'000);
    limits.stall_timeout = std::chrono::seconds(1);
    limits.total_timeout = std::chrono::milliseconds(10'000);
    // The cap is inclusive: /exact-cap at 1000 bytes passes, while /big at 2000 fails.
    limits.max_bytes = 1'000;
    return limits;
}

HttpReply with_reason(int code, std::string reason, std::string body) {
    HttpReply reply = HttpReply::status_only(code, std::move(body));
    reply.reason = std::move(reason);
    return reply;
}

HttpReply chunked(std::string body) {
    HttpReply reply = HttpReply::ok(std::move(body));
    reply.chunked = true;
    return reply;
}

HttpReply route(const RecordedRequest& request) {
    const std::string path = request.target;
    if (path == "/file.txt") return HttpReply::ok("attachment body");
    if (path == "/empty") return HttpReply::status_only(204);
    if (path == "/latin1") return HttpReply::ok("caf\xE9 na\xEFve");
    if (path == "/teapot") return with_reason(418, "Short And Stout", "");
    if (path == "/broken") return with_reason(500, "Oops", "server trouble");
    // 599 has no standard phrase, so its error shows only the number.
    if (path == "/odd") return with_reason(599, "Whatever", "");
    if (path == "/moved") return HttpReply::redirect(302, "/file.txt");
    if (path == "/to-file-scheme") return HttpReply::redirect(302, "file:///etc/passwd");
    if (path == "/to-ftp") return HttpReply::redirect(302, "ftp://127.0.0.1/x");
    if (path.starts_with("/hops/")) {
        // /hops/N redirects to /hops/N-1 until /hops/0 answers, e.g. /hops/2 takes two redirects.
        int left = std::stoi(path.substr(6));
        return left == 0 ? HttpReply::ok("arrived") : HttpReply::redirect(302, "/hops/" + std::to_string(left - 1));
    }
    if (path == "/big") return HttpReply::ok(std::string(2'000, 'x'));
    // The same oversize body sent chunked, so the cap must hold without a declared length.
    if (path == "/big-chunked") return chunked(std::string(2'000, 'x'));
    if (path == "/exact-cap") return HttpReply::ok(std::string(1'000, 'x'));
    if (path == "/stall") return HttpReply::stall();
    // Headers and part of a body arrive before the stall, so the timeout hits while reading rather
    // than while sending.
    if (path == "/stall-body") return HttpReply::headers_then_stall(100, "partial");
    // Any other target, such as /missing, answers 404.
    return with_reason(404, "Not Found", "no such thing");
}

class AttachmentsTest : public testing::StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        // A proxy from the environment must not sit between the tests and their server.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(name);
    }

    // Each test gets its own server answering through route.
    ScriptedHttpServer m_server{route};
};

TEST_F(AttachmentsTest, SavesTheBodyIntoNewFolders) {
    const std::string target = (m_root / "new" / "deeper" / "a.txt").string();
    auto saved = attachment_save(m_server.url("/file.txt"), target, test_limits());
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, nlohmann::json({{"path", target}}));
    EXPECT_EQ(testing::read_bytes(target), "attachment body");
    // Only the target is left in its folder, so nothing else written alongside it remains.
    EXPECT_EQ(testing::entries_of(m_root / "new" / "deeper"), std::vector<std::string>{"a.txt"});
}

TEST_F(AttachmentsTest, ReplacesAnExistingFileAndSavesEmptyBodies) {
    const fs::path target = m_root / "b.bin";
    testing::write_bytes(target, "old contents");
    // The redirect is followed and its body replaces the old contents.
    ASSERT_TRUE(attachment_save(m_server.url("/moved"), target.string(), test_limits()));
    EXPECT_EQ(testing::read_bytes(target), "attachment body");
    // A 204 with no body still leaves a zero-length file.
    ASSERT_TRUE(attachment_save(m_server.url("/empty"), target.string(), test_limits()));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(AttachmentsTest, PathsWithoutAFileNameAreRefusedBeforeAnyRequest) {
    // Each path lacks a final file name: empty, the root, a trailing "..", a bare "..", a trailing
    // slash, a trailing ".".
    for (std::string path : {std::string(), std::string("/"), (m_root / "x" / "..").string(), std::string(".."),
                             (m_root / "dir/").string(), (m_root / ".").string()}) {
        auto saved = attachment_save(m_server.url("/file.txt"), path, test_limits());
        ASSERT_FALSE(saved) << path;
        EXPECT_EQ(saved.error(), "invalid target path") << path;
    }
    // No request reaches the server, so the path is checked before fetching.
    EXPECT_EQ(m_server.request_count(), 0u);
}

TEST_F(AttachmentsTest, FailureLeavesTheTargetUntouched) {
    const fs::path target = m_root / "kept.txt";
    testing::write_bytes(target, "keep me");
    auto saved = attachment_save(m_server.url("/missing"), target.string(), test_limits());
    ASSERT_FALSE(saved);
    // A failed fetch reports the status with its phrase and the URL, and the existing file keeps
    // its contents.
    EXPECT_EQ(saved.error(), "fetch attachment: HTTP status client error (404 Not Found) for url (" +
                                 m_server.url("/missing") + ")");
    EXPECT_EQ(testing::read_bytes(target), "keep me");
    // The parent folders of a failed fetch are not created, so folders are made only after the
    // body arrives.
    EXPECT_FALSE(attachment_save(m_server.url("/missing"), (m_root / "never" / "x").string(), test_limits()));
    EXPECT_FALSE(fs::exists(m_root / "never"));
}

TEST_F(AttachmentsTest, UnwritableParentIsReported) {
    testing::write_bytes(m_root / "plain-file", "x");
    // The parent is a regular file, so creating the folder fails and the error starts with "create
    // target dir: ".
    auto saved = attachment_save(m_server.url("/file.txt"), (m_root / "plain-file" / "a.txt").string(), test_limits());
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("create target dir: ")) << saved.error();
}

// Threads of this process with that name.
std::size_t threads_named(std::string_view name) {
    std::size_t count = 0;
    // Reads each thread's name from /proc/self/task, a Linux interface; getline drops the trailing
    // newline.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm == name) ++count;
    }
    return count;
}

TEST_F(AttachmentsTest, EveryFetchSharesOneClient) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(attachment_text(m_server.url("/file.txt"), test_limits()));
    // Three fetches leave a single quarn-http thread, so the client and its thread are shared.
    EXPECT_EQ(threads_named("quarn-http"), 1u);
}

TEST_F(AttachmentsTest, TextReplacesBytesThatAreNotUtf8) {
    auto text = attachment_text(m_server.url("/latin1"), test_limits());
    ASSERT_TRUE(text) << text.error();
    // Each lone byte E9 and EF is invalid UTF-8 and becomes U+FFFD, encoded EF BF BD.
    EXPECT_EQ(*text, "caf\xEF\xBF\xBD na\xEF\xBF\xBDve");
}

struct FetchCase {
    std::string name;
    std::string path;      // on the test server; empty when `url` is used as it is
    std::string url;
    std::string expected;  // "{url}" stands for the server URL of `path`
    // Lets gtest print a row by its name.
    friend void PrintTo(const FetchCase& row, std::ostream* out) { *out << row.name; }
};

class AttachmentFetch : public AttachmentsTest, public ::testing::WithParamInterface<FetchCase> {};

TEST_P(AttachmentFetch, AnswersOrFailsWithTheClientText) {
    const FetchCase& row = GetParam();
    // An empty path means the row's url is used unchanged.
    const std::string url = row.path.empty() ? row.url : m_server.url(row.path);
    std::string expected = row.expected;
    // Only the first "{url}" (5 characters) and "{hops/1}" (8 characters) are replaced, each with
    // a server URL.
    if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, url);
    if (auto at = expected.find("{hops/1}"); at != std::string::npos) expected.replace(at, 8, m_server.url("/hops/1"));
    auto text = attachment_text(url, test_limits());
    // Success and failure collapse into one string so every row compares a single value.
    EXPECT_EQ(text ? "ok: " + *text : text.error(), expected);
}

// Rows are named by their name field; ten hops succeed while eleven fail, non-http schemes and
// malformed URLs fail as builder errors, and port 1 gives a refused connection.
INSTANTIATE_TEST_SUITE_P(
    Rows, AttachmentFetch,
    ::testing::Values(
        FetchCase{"redirect_followed", "/moved", "", "ok: attachment body"},
        FetchCase{"ten_redirects", "/hops/10", "", "ok: arrived"},
        // The eleventh redirect is refused where it was answered; a refused scheme names its target.
        FetchCase{"eleven_redirects", "/hops/11", "", "fetch attachment: error following redirect for url ({hops/1})"},
        FetchCase{"redirect_to_file_scheme", "/to-file-scheme", "",
                  "fetch attachment: error following redirect for url (file:///etc/passwd)"},
        FetchCase{"redirect_to_ftp", "/to-ftp", "",
                  "fetch attachment: error following redirect for url (ftp://127.0.0.1/x)"},
        FetchCase{"client_error_canonical_phrase", "/teapot", "",
                  "fetch attachment: HTTP status client error (418 I'm a teapot) for url ({url})"},
        FetchCase{"server_error", "/broken", "",
                  "fetch attachment: HTTP status server error (500 Internal Server Error) for url ({url})"},
        FetchCase{"server_error_without_phrase", "/odd", "",
                  "fetch attachment: HTTP status server error (599) for url ({url})"},
        FetchCase{"file_scheme", "", "file:///etc/passwd", "fetch attachment: builder error for url (file:///etc/passwd)"},
        FetchCase{"ftp_scheme", "", "ftp://127.0.0.1/x", "fetch attachment: builder error for url (ftp://127.0.0.1/x)"},
        FetchCase{"not_a_url", "", "not a url", "fetch attachment: builder error"},
        FetchCase{"empty_url", "", "", "fetch attachment: builder error"},
        FetchCase{"refused_connection", "", "http://127.0.0.1:1/x",
                  "fetch attachment: error sending request for url (http://127.0.0.1:1/x): connection refused"},
        FetchCase{"stalled_server", "/stall", "", "fetch attachment: error sending request for url ({url}): timed out"},
        FetchCase{"stalled_body", "/stall-body", "", "read attachment: error decoding response body for url ({url}): timed out"},
        FetchCase{"at_the_cap", "/exact-cap", "", "ok: " + std::string(1'000, 'x')},
        FetchCase{"over_the_cap", "/big", "",
                  "read attachment: attachment is larger than the limit of 1000 bytes for url ({url})"},
        FetchCase{"over_the_cap_chunked", "/big-chunked", "",
                  "read attachment: attachment is larger than the limit of 1000 bytes for url ({url})"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quarn::storage
