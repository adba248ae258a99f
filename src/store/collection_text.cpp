#include "store/collection_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

namespace quarn::local_store {
namespace {

constexpr std::size_t kIndentStep = 2;

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first quotation mark, reverse solidus or control character at or after p.
const char* next_special(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i last_control = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(chunk, last_control), chunk);
        const __m128i special =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)), control);
        if (int mask = _mm_movemask_epi8(special)) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20) return p;
    }
    return end;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at p; -1 when they are not.
long hex4(const char* p) {
    long unit = 0;
    for (int i = 0; i < 4; ++i) {
        int digit = hex_value(p[i]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

bool has_short_escape(long unit) { return unit == '\b' || unit == '\f' || unit == '\n' || unit == '\r' || unit == '\t'; }

void append_utf8(std::string& out, unsigned long code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// The text of a string's contents that the scanner has already checked.
std::string unescape(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            out += raw[i];
            continue;
        }
        char kind = raw[++i];
        switch (kind) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            unsigned long unit = static_cast<unsigned long>(hex4(raw.data() + i + 1));
            i += 4;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                unsigned long low = static_cast<unsigned long>(hex4(raw.data() + i + 3));
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                i += 6;
            }
            append_utf8(out, unit);
            break;
        }
        default: out += kind; break;  // '"', '\\' and '/'
        }
    }
    return out;
}

// The contents of a checked string, between its quotation marks.
struct StringToken {
    std::string_view raw;
    bool escaped = false;
    std::string text() const { return escaped ? unescape(raw) : std::string(raw); }
};

bool key_precedes(const StringToken& a, const StringToken& b) {
    if (!a.escaped && !b.escaped) return a.raw < b.raw;
    return a.text() < b.text();
}

// A recursive descent over strict JSON (what nlohmann's parser accepts) that also notes whether
// a record is in the written form. The written form is checked as the text goes by: every
// white-space run must be the one printing puts there, keys must ascend, escapes must be the
// minimal ones and numbers must read as they print. The text ends with a zero byte, which no
// rule accepts, so running into the end is a failure that ran_out() tells apart.
class ValueScanner {
public:
    ValueScanner(const char* begin, const char* end) : m_begin(begin), m_p(begin), m_end(end) {}

    char peek() const { return *m_p; }
    void advance() { ++m_p; }
    bool at_end() const { return m_p >= m_end; }
    std::size_t offset() const { return static_cast<std::size_t>(m_p - m_begin); }
    // Whether the last failure came from the text ending rather than from what it holds.
    bool ran_out() const { return m_ran_out || m_p >= m_end; }

    // One value at the array's element level, with its `id` and `createdAt` when it is an object.
    bool record(ScannedRecord& record) {
        m_canonical = true;
        m_ran_out = false;
        const bool scanned = *m_p == '{' ? object(1, &record) : value(1);
        record.canonical = m_canonical;
        if (!record.canonical) {
            record.id.reset();
            record.created_at.reset();
        }
        return scanned;
    }

    std::string_view skip_space() {
        const char* start = m_p;
        while (is_space(*m_p)) ++m_p;
        return {start, m_p};
    }

private:
    // Skips white space; whether it was exactly a line break and the indent of a line at `level`.
    bool line_break(int level) {
        if (*m_p == '\n') {
            const char* blanks = ++m_p;
            while (*m_p == ' ') ++m_p;
            if (static_cast<std::size_t>(m_p - blanks) == kIndentStep * static_cast<std::size_t>(level) && !is_space(*m_p))
                return true;
        }
        skip_space();
        return false;
    }

    // Skips white space where the written form has exactly `blanks` of them (0 or 1).
    void blanks(std::size_t count) {
        const char* start = m_p;
        skip_space();
        if (static_cast<std::size_t>(m_p - start) != count || (count == 1 && *start != ' ')) m_canonical = false;
    }

    bool value(int level) {
        switch (*m_p) {
        case '{': return object(level, nullptr);
        case '[': return array(level);
        case '"': return string().has_value();
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        default: return number();
        }
    }

    // After an element or member: a comma ends it, or the line break before the closing bracket.
    // Whether another follows; false with m_p at the closing bracket's place otherwise.
    bool another_follows(int level, bool& broke_line) {
        if (*m_p == ',') {
            ++m_p;
            broke_line = line_break(level + 1);
            return true;
        }
        broke_line = line_break(level);
        if (*m_p != ',') return false;
        m_canonical = false;  // white space before the comma
        ++m_p;
        line_break(level + 1);
        return true;
    }

    // At an opening bracket: moves past it and, for an empty container, past its closing one too.
    bool opens_empty(char closing, int level, bool& broke_line) {
        ++m_p;
        if (*m_p == closing) {
            ++m_p;
            return true;
        }
        broke_line = line_break(level + 1);
        if (*m_p != closing) return false;
        ++m_p;
        m_canonical = false;  // white space inside an empty container
        return true;
    }

    // At the closing bracket's place after the last element or member.
    bool closes(char closing, bool broke_line) {
        if (*m_p != closing) return false;
        ++m_p;
        if (!broke_line) m_canonical = false;
        return true;
    }

    // `record` is the record whose `id` and `createdAt` this object holds, at the top level only.
    bool object(int level, ScannedRecord* record) {
        if (level >= kMaxNesting) return false;
        bool broke_line = false;
        if (opens_empty('}', level, broke_line)) return true;
        StringToken previous;
        bool first = true;
        for (;;) {
            if (!broke_line) m_canonical = false;
            if (*m_p != '"') return false;
            std::optional<StringToken> key = string();
            if (!key) return false;
            if (m_canonical && !first && !key_precedes(previous, *key)) m_canonical = false;
            previous = *key;
            first = false;
            blanks(0);
            if (*m_p != ':') return false;
            ++m_p;
            blanks(1);
            std::optional<std::string>* field = nullptr;
            if (record && !key->escaped) {
                if (key->raw == "id") field = &record->id;
                if (key->raw == "createdAt") field = &record->created_at;
            }
            if (field && *m_p == '"') {
                std::optional<StringToken> text = string();
                if (!text) return false;
                *field = text->text();
            } else if (!value(level + 1)) {
                return false;
            }
            if (another_follows(level, broke_line)) continue;
            return closes('}', broke_line);
        }
    }

    bool array(int level) {
        if (level >= kMaxNesting) return false;
        bool broke_line = false;
        if (opens_empty(']', level, broke_line)) return true;
        for (;;) {
            if (!broke_line) m_canonical = false;
            if (!value(level + 1)) return false;
            if (another_follows(level, broke_line)) continue;
            return closes(']', broke_line);
        }
    }

    // At an opening quotation mark; moves past the closing one.
    std::optional<StringToken> string() {
        const char* start = ++m_p;
        bool escaped = false;
        for (;;) {
            m_p = next_special(m_p, m_end);
            if (m_p == m_end || *m_p != '\\') break;
            escaped = true;
            if (!escape()) return std::nullopt;
        }
        if (m_p == m_end || *m_p != '"') return std::nullopt;  // unterminated, or a raw control character
        StringToken token{{start, m_p}, escaped};
        ++m_p;
        return token;
    }

    // At a reverse solidus inside a string.
    bool escape() {
        if (m_end - m_p < 2) return ran_out_now();
        switch (m_p[1]) {
        case '"':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': m_p += 2; return true;
        case '/': m_canonical = false; m_p += 2; return true;
        case 'u': break;
        default: return false;
        }
        if (m_end - m_p < 6) return ran_out_now();
        const long unit = hex4(m_p + 2);
        if (unit < 0) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate alone
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (m_end - m_p < 12) return ran_out_now();
            if (m_p[6] != '\\' || m_p[7] != 'u') return false;
            const long low = hex4(m_p + 8);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            m_canonical = false;
            m_p += 12;
            return true;
        }
        // Printing escapes only control characters without a short form, in lower-case hex.
        if (m_canonical && (unit >= 0x20 || has_short_escape(unit) || m_p[4] != '0' + unit / 16 ||
                            (m_p[5] != "0123456789abcdef"[unit % 16])))
            m_canonical = false;
        m_p += 6;
        return true;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(m_end - m_p) < word.size()) return ran_out_now();
        if (std::memcmp(m_p, word.data(), word.size()) != 0) return false;
        m_p += word.size();
        return true;
    }

    bool number() {
        const char* start = m_p;
        if (*m_p == '-') ++m_p;
        const char* digits = m_p;
        if (*m_p == '0') {
            ++m_p;
        } else if (*m_p >= '1' && *m_p <= '9') {
            while (is_digit(*m_p)) ++m_p;
        } else {
            return false;
        }
        const std::size_t integer_digits = static_cast<std::size_t>(m_p - digits);
        bool is_float = false;
        if (*m_p == '.') {
            ++m_p;
            if (!is_digit(*m_p)) return false;
            while (is_digit(*m_p)) ++m_p;
            is_float = true;
        }
        if (*m_p == 'e' || *m_p == 'E') {
            ++m_p;
            if (*m_p == '+' || *m_p == '-') ++m_p;
            if (!is_digit(*m_p)) return false;
            while (is_digit(*m_p)) ++m_p;
            is_float = true;
        }
        const std::string_view token(start, m_p);
        if (!is_float) return integer(token, integer_digits);
        return floating(token);
    }

    // nlohmann keeps integers that fit 64 bits (signed when negative) and reads the others as doubles.
    bool integer(std::string_view token, std::size_t digits) {
        constexpr std::size_t kAlwaysFits = 18;
        constexpr std::size_t kBeyondAnyDouble = 309;
        if (token == "-0") m_canonical = false;  // reads as 0
        if (digits <= kAlwaysFits) return true;
        if (digits >= kBeyondAnyDouble) return false;
        bool fits = false;
        if (token.front() == '-') {
            long long value = 0;
            fits = std::from_chars(token.begin(), token.end(), value).ec == std::errc();
        } else {
            unsigned long long value = 0;
            fits = std::from_chars(token.begin(), token.end(), value).ec == std::errc();
        }
        if (!fits) m_canonical = false;
        return true;
    }

    bool floating(std::string_view token) {
        double value = 0;
        auto [end, error] = std::from_chars(token.begin(), token.end(), value);
        if (error != std::errc() || end != token.end() || !std::isfinite(value)) return false;
        if (m_canonical) {
            char printed[64];
            char* printed_end = nlohmann::detail::to_chars(printed, printed + sizeof printed, value);
            if (std::string_view(printed, static_cast<std::size_t>(printed_end - printed)) != token) m_canonical = false;
        }
        return true;
    }

    bool ran_out_now() {
        m_ran_out = true;
        return false;
    }

    const char* m_begin;
    const char* m_p;
    const char* m_end;
    bool m_canonical = true;
    bool m_ran_out = false;
};

// Whether the value nests deeper than `levels`, looking no deeper than that.
bool nests_deeper_than(const Json& value, int levels) {
    if (!value.is_structured()) return false;
    if (levels == 0) return true;
    for (const Json& child : value)
        if (nests_deeper_than(child, levels - 1)) return true;
    return false;
}

// nlohmann's object is a sorted map and its dump escapes only '"', '\\' and control characters
// (short forms for \b \f \n \r \t, lower-case \u00xx otherwise), leaving UTF-8 as it is.
Result<std::string> print(const Json& value) {
    try {
        return value.dump(2);
    } catch (const Json::exception& error) {
        return fail(error.what());
    }
}

std::string too_deep_to_write_text(int levels) {
    return fmt::format("recursion limit exceeded: a value may nest at most {} levels here", levels);
}

}  // namespace

RecordScanner::Step RecordScanner::step(std::string_view text, bool complete) {
    ValueScanner scan(text.data(), text.data() + text.size());
    const Step unscannable{};
    std::size_t done = 0;  // what this step has finished with; the places it passed are recorded
    for (;;) {
        scan.skip_space();
        if (scan.at_end()) {
            if (!complete) return {Outcome::need_more, m_place == Place::after_array ? scan.offset() : done, {}};
            // A blank text holds no records.
            if (m_place == Place::after_array || m_place == Place::before_array) return {Outcome::end, scan.offset(), {}};
            return unscannable;
        }
        switch (m_place) {
        case Place::before_array:
            if (scan.peek() != '[') return unscannable;
            scan.advance();
            m_place = Place::first_record;
            done = scan.offset();
            continue;
        case Place::after_record:
            if (scan.peek() == ',') {
                m_place = Place::next_record;
            } else if (scan.peek() == ']') {
                m_place = Place::after_array;
            } else {
                return unscannable;
            }
            scan.advance();
            done = scan.offset();
            continue;
        case Place::after_array: return unscannable;
        case Place::first_record:
            if (scan.peek() == ']') {
                scan.advance();
                m_place = Place::after_array;
                done = scan.offset();
                continue;
            }
            break;
        case Place::next_record: break;
        }
        ScannedRecord record;
        record.offset = scan.offset();
        if (!scan.record(record)) return scan.ran_out() && !complete ? Step{Outcome::need_more, done, {}} : unscannable;
        // A number at the end of the text may go on in the text to come.
        if (scan.at_end() && !complete) return {Outcome::need_more, done, {}};
        record.size = scan.offset() - record.offset;
        m_place = Place::after_record;
        return {Outcome::record, scan.offset(), std::move(record)};
    }
}

std::optional<std::vector<ScannedRecord>> scan_collection(const std::string& text) {
    RecordScanner scanner;
    std::vector<ScannedRecord> records;
    std::size_t base = 0;
    for (;;) {
        RecordScanner::Step step = scanner.step(std::string_view(text).substr(base), true);
        switch (step.outcome) {
        case RecordScanner::Outcome::record:
            step.record.offset += base;
            records.push_back(std::move(step.record));
            base += step.consumed;
            continue;
        case RecordScanner::Outcome::end: return records;
        default: return std::nullopt;
        }
    }
}

Result<void> check_record_nesting(const Json& record) {
    if (nests_deeper_than(record, kMaxNesting - 1)) return fail(too_deep_to_write_text(kMaxNesting - 1));
    return {};
}

Result<std::string> record_text(const Json& record) {
    TRY(check_record_nesting(record));
    std::string printed = TRY(print(record));
    // Printing breaks lines only between members and elements (strings escape theirs), so each
    // break takes the array's element indent.
    std::string text;
    text.reserve(printed.size() + printed.size() / 8);
    std::string_view rest = printed;
    for (std::size_t at; (at = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(at + 1)) {
        text.append(rest.substr(0, at + 1));
        text.append(kIndentStep, ' ');
    }
    text.append(rest);
    return text;
}

Result<std::string> to_pretty_json(const Json& value) {
    if (nests_deeper_than(value, kMaxNesting)) return fail(too_deep_to_write_text(kMaxNesting));
    return print(value);
}

}  // namespace quarn::local_store
