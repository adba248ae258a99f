// Tokenising with nlohmann's SAX parser. A counting iterator tells how far its lexer has read at
// each event, so every value gets its place in the text; syntax errors are worded from the parser's
// state and the text at the fault, in the texts of the typed readers.
#include <algorithm>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "core/json.h"
#include "core/json_node.h"

namespace quarn::json {
namespace detail {

std::vector<std::size_t> line_starts_of(std::string_view text) {
    std::vector<std::size_t> starts;
    for (const char* at = text.data(), *end = text.data() + text.size();
         (at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)))) != nullptr;)
        starts.push_back(static_cast<std::size_t>(++at - text.data()));
    return starts;
}

std::string position_text(const std::vector<std::size_t>& line_starts, std::size_t offset) {
    auto after = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
    const std::size_t line = static_cast<std::size_t>(after - line_starts.begin()) + 1;
    const std::size_t line_start = after == line_starts.begin() ? 0 : *std::prev(after);
    return fmt::format(" at line {} column {}", line, offset - line_start);
}

}  // namespace detail

namespace {

using detail::Node;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Counts the bytes that nlohmann's lexer has taken from the text.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* at, std::size_t* taken) : m_at(at), m_taken(taken) {}
    reference operator*() const { return *m_at; }
    CountingIterator& operator++() {
        ++m_at;
        ++*m_taken;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return m_at == other.m_at; }

private:
    const char* m_at;
    std::size_t* m_taken;
};

struct Token {
    std::size_t start;
    std::size_t end;
};

struct Fault {
    std::string_view message;
    std::size_t offset;
};

// One past a number token that starts at `at` (the lexer reads a byte beyond a number).
std::size_t number_end(std::string_view text, std::size_t at) {
    auto digits = [&] {
        while (at < text.size() && is_digit(text[at])) ++at;
    };
    if (at < text.size() && text[at] == '-') ++at;
    if (at < text.size() && text[at] == '0')
        ++at;  // a leading zero stands alone
    else
        digits();
    if (at < text.size() && text[at] == '.') {
        ++at;
        digits();
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        digits();
    }
    return at;
}

// The SAX handler: places each event in the text, keeps the depth and words the first fault.
// Sink builds the value (a Json, or the nodes of a Document).
template <typename Sink>
class Tokens {
public:
    Tokens(std::string_view text, const std::size_t& taken, Sink& sink) : m_text(text), m_taken(taken), m_sink(sink) {}

    bool null() { return scalar(Json(nullptr), taken_token()); }
    bool boolean(bool value) { return scalar(Json(value), taken_token()); }
    // The lexer gives signed integers only to tokens with a minus sign: here that is "-0", which
    // the typed readers take as the float -0.0.
    bool number_integer(std::int64_t value) {
        Token token = number_token();
        return value == 0 ? scalar(Json(-0.0), token) : scalar(Json(value), token);
    }
    bool number_unsigned(std::uint64_t value) { return scalar(Json(value), number_token()); }
    bool number_float(double value, const std::string&) { return scalar(Json(value), number_token()); }
    bool string(std::string& value) { return scalar(Json(std::move(value)), taken_token()); }
    bool binary(Json::binary_t&) { return false; }  // JSON text has none
    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool key(std::string& key) {
        Token token = taken_token();
        m_frames.back().key_pending = true;
        m_sink.key(std::move(key), token.end, skip_blanks(token.end));
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
        m_fault = classify(position, error);
        return false;
    }

    // Set once parsing stopped short.
    const Fault& fault() const { return m_fault; }

    // The lexer takes a NUL for the end of the text, so the parser may stop early: only blanks may
    // follow the value.
    bool rest_is_blank() {
        const std::size_t next = skip_blanks(m_end);
        if (next == m_text.size()) return true;
        m_fault = {"trailing characters", next + 1};
        return false;
    }

private:
    struct Frame {
        bool array;
        bool empty = true;
        bool key_pending = false;
    };

    std::size_t skip_blanks(std::size_t at) const {
        while (at < m_text.size() && is_blank(m_text[at])) ++at;
        return at;
    }

    // Where the next token starts: after blanks and the separator the parser has checked.
    std::size_t next_token_start() const {
        std::size_t at = skip_blanks(m_end);
        if (at < m_text.size() && (m_text[at] == ',' || m_text[at] == ':')) at = skip_blanks(at + 1);
        return at;
    }

    // Strings, literals and brackets end where the lexer stopped reading.
    Token taken_token() {
        Token token{next_token_start(), m_taken};
        m_end = token.end;
        m_number_end = std::string_view::npos;
        return token;
    }

    Token number_token() {
        const std::size_t start = next_token_start();
        Token token{start, number_end(m_text, start)};
        m_end = m_number_end = token.end;
        return token;
    }

    bool scalar(Json value, Token token) {
        m_sink.scalar(std::move(value), token);
        return finish_value();
    }

    bool open(Json::value_t kind) {
        Token token = taken_token();
        if (m_frames.size() >= kMaxDepth) {
            m_fault = {"recursion limit exceeded", token.start + 1};
            return false;
        }
        m_frames.push_back({kind == Json::value_t::array});
        m_sink.open(kind, token.start);
        return true;
    }

    bool close() {
        Token token = taken_token();
        m_frames.pop_back();
        m_sink.close(token.end);
        return finish_value();
    }

    bool finish_value() {
        if (m_frames.empty()) {
            m_done = true;
        } else {
            m_frames.back().empty = false;
            m_frames.back().key_pending = false;
        }
        return true;
    }

    // What stopped the parser, from what it expected next and the text there.
    Fault classify(std::size_t position, const nlohmann::detail::exception& error) const {
        const std::size_t size = m_text.size();
        const std::size_t next = skip_blanks(m_end);
        if (m_done) return {"trailing characters", next + 1};
        if (m_frames.empty()) return value_fault(next, position, error);
        const Frame& frame = m_frames.back();
        if (next == size) return {frame.array ? "EOF while parsing a list" : "EOF while parsing an object", size};
        if (frame.key_pending) {
            if (m_text[next] != ':') return {"expected `:`", next + 1};
            return value_fault(skip_blanks(next + 1), position, error);
        }
        if (frame.empty) {
            if (frame.array || m_text[next] == '"') return value_fault(next, position, error);
            return {"key must be a string", next + 1};
        }
        if (m_text[next] == ',') {
            const std::size_t after = skip_blanks(next + 1);
            if (after == size) return {"EOF while parsing a value", size};
            if (m_text[after] == (frame.array ? ']' : '}')) return {"trailing comma", after + 1};
            if (frame.array || m_text[after] == '"') return value_fault(after, position, error);
            return {"key must be a string", after + 1};
        }
        // A digit right after a number: the number had a leading zero ("01").
        if (next == m_number_end && is_digit(m_text[next])) return {"invalid number", next + 1};
        return {frame.array ? "expected `,` or `]`" : "expected `,` or `}`", next + 1};
    }

    // A fault where a value (or an object's key) starts at `at`.
    Fault value_fault(std::size_t at, std::size_t position, const nlohmann::detail::exception& error) const {
        const std::size_t size = m_text.size();
        if (at >= size) return {"EOF while parsing a value", size};
        // The lexer counts the end of the text as one more byte read.
        const bool ran_out = position > size;
        const std::size_t stop = std::min(position, size);
        const std::string_view what = error.what();
        auto says = [&](std::string_view part) { return what.find(part) != std::string_view::npos; };
        const char first = m_text[at];
        if (first == '"') {
            if (ran_out || says("missing closing quote")) return {"EOF while parsing a string", size};
            if (says("control character")) return {"control character (\\u0000-\\u001F) found while parsing a string", stop};
            if (says("must follow U+D800")) return {"lone leading surrogate in hex escape", stop};
            if (says("must be followed by U+DC00")) return {"unexpected end of hex escape", stop};
            if (says("ill-formed UTF-8")) return {"invalid unicode code point", stop};
            return {"invalid escape", stop};
        }
        if (first == 't' || first == 'f' || first == 'n') {
            if (ran_out) return {"EOF while parsing a value", size};
            return {"expected ident", stop};
        }
        if (first == '-' || is_digit(first)) {
            if (error.id == 406) return {"number out of range", stop};
            if (ran_out) return {"EOF while parsing a value", size};
            return {"invalid number", stop};
        }
        return {"expected value", at + 1};
    }

    std::string_view m_text;
    const std::size_t& m_taken;
    Sink& m_sink;
    std::vector<Frame> m_frames;
    std::size_t m_end = 0;  // one past the last token
    std::size_t m_number_end = std::string_view::npos;
    bool m_done = false;
    Fault m_fault{"EOF while parsing a value", 0};
};

template <typename Sink>
Result<void> tokenise(std::string_view text, Sink& sink) {
    // The lexer would skip a byte-order mark; JSON text has none.
    Fault fault{"expected value", 1};
    if (!text.starts_with(kByteOrderMark)) {
        std::size_t taken = 0;
        Tokens<Sink> tokens(text, taken, sink);
        CountingIterator first(text.data(), &taken);
        CountingIterator last(text.data() + text.size(), &taken);
        if (Json::sax_parse(first, last, &tokens) && tokens.rest_is_blank()) return {};
        fault = tokens.fault();
    }
    return fail(std::string(fault.message) + detail::position_text(detail::line_starts_of(text), fault.offset));
}

// Builds a generic value; arrays at the options' depth that hold only bytes stay one binary value.
class ValueSink {
public:
    explicit ValueSink(ParseOptions options = {}) : m_options(options) {}

    Json root;

    void scalar(Json value, Token) {
        if (m_bytes && m_open.size() == m_options.byte_array_depth) {
            if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 255) {
                m_bytes->push_back(static_cast<std::uint8_t>(value.get<std::uint64_t>()));
                return;
            }
            spell_out_bytes();
        }
        slot() = std::move(value);
    }
    void open(Json::value_t kind, std::size_t) {
        if (m_bytes) spell_out_bytes();  // a container inside: not bytes
        Json& container = slot();
        container = Json(kind);
        m_open.push_back(&container);
        if (kind == Json::value_t::array && m_open.size() == m_options.byte_array_depth) m_bytes.emplace();
    }
    void key(std::string key, std::size_t, std::size_t) { m_key = std::move(key); }
    void close(std::size_t) {
        if (m_bytes && m_open.size() == m_options.byte_array_depth) {
            if (!m_bytes->empty()) *m_open.back() = Json::binary(std::move(*m_bytes));
            m_bytes.reset();
        }
        m_open.pop_back();
    }

private:
    Json& slot() {
        if (m_open.empty()) return root;
        Json& parent = *m_open.back();
        if (parent.is_array()) return parent.get_ref<Json::array_t&>().emplace_back();
        return parent.get_ref<Json::object_t&>()[std::move(m_key)];  // a key given twice: the later value stays
    }

    // The array turned out to hold more than bytes: the numbers read so far become its elements.
    void spell_out_bytes() {
        auto& items = m_open.back()->get_ref<Json::array_t&>();
        items.reserve(m_bytes->size());
        for (std::uint8_t byte : *m_bytes) items.emplace_back(static_cast<std::uint64_t>(byte));
        m_bytes.reset();
    }

    ParseOptions m_options;
    std::vector<Json*> m_open;
    std::string m_key;
    std::optional<std::vector<std::uint8_t>> m_bytes;  // the open byte array's bytes so far
};

// Builds the nodes of a Document. Only the innermost open container grows, so pointers to the
// open ones stay valid.
class NodeSink {
public:
    Node root;

    void scalar(Json value, Token token) {
        Node& node = slot();
        node.value = std::move(value);
        node.start = token.start;
        node.end = token.end;
    }
    void open(Json::value_t kind, std::size_t start) {
        Node& node = slot();
        node.value = Json(kind);
        node.start = start;
        m_open.push_back(&node);
    }
    void key(std::string key, std::size_t end, std::size_t colon) {
        m_open.back()->keys.push_back({std::move(key), end, colon});
    }
    void close(std::size_t end) {
        m_open.back()->end = end;
        m_open.pop_back();
    }

private:
    Node& slot() { return m_open.empty() ? root : m_open.back()->items.emplace_back(); }

    std::vector<Node*> m_open;
};

}  // namespace

Result<Json> parse(std::string_view text) { return parse(text, ParseOptions{}); }

Result<Json> parse(std::string_view text, ParseOptions options) {
    ValueSink sink(options);
    TRY(tokenise(text, sink));
    return std::move(sink.root);
}

Result<Document> Document::parse(std::string_view text) {
    NodeSink sink;
    TRY(tokenise(text, sink));
    auto parsed = std::make_unique<detail::Parsed>();
    parsed->root = std::move(sink.root);
    parsed->line_starts = detail::line_starts_of(text);
    return Document(std::move(parsed));
}

Document::Document(std::unique_ptr<detail::Parsed> parsed) : m_parsed(std::move(parsed)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Value Document::root() const { return Value(m_parsed->root, *m_parsed); }

}  // namespace quarn::json
