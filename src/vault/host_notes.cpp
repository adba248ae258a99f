// Inspirations and to-dos rendered as host notes: title, body, front matter and media copies,
// handed to write_entry. Best effort: a record that cannot become a note is skipped quietly.
#include <fmt/format.h>

#include "vault/note_files.h"
#include "vault/note_text.h"
#include "vault/vault.h"

namespace quarn::vault {
namespace {

// Stripped from the id to give the short id that names the media and attachment folders:
// "inspiration:ab12" gives "ab12", and an id without the prefix is used whole.
constexpr std::string_view kInspirationPrefix = "inspiration:";
constexpr std::size_t kTitleChars = 80;
// The number of bytes taken from createdAt for the fallback title, and from a to-do's dueDate when
// that is longer than this.
constexpr std::size_t kDateBytes = 10;
// At most this many ASCII letters and digits of the id follow the 🆔 marker in a to-do's task line.
constexpr std::size_t kTodoShortIdChars = 12;

// An absent member and one that is not a string both give an empty string, so callers treat them
// alike.
std::string text_of(const Json& record, const char* key) {
    auto member = record.find(key);
    return member != record.end() && member->is_string() ? member->get<std::string>() : std::string();
}

const Json* member_of(const Json& record, const char* key) {
    auto member = record.find(key);
    return member == record.end() ? nullptr : &*member;
}

// The first ten bytes when the text is longer and they end on a whole character.
std::optional<std::string_view> date_part(std::string_view text) {
    // Exactly ten bytes qualify too; the boundary test refuses a cut through a multibyte
    // character, such as nine ASCII bytes followed by a three-byte character.
    if (text.size() < kDateBytes || !is_char_boundary(text, kDateBytes)) return std::nullopt;
    return text.substr(0, kDateBytes);
}

// Takes the first line that is not blank after trimming, drops its leading '#' marks and trims
// again, so "\n  ## Idea\r\nmore" gives "Idea". A first line made only of '#' gives an empty
// title.
std::string inspiration_title(std::string_view text, std::string_view created_at) {
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_unicode(line);
        if (!line.empty()) {
            while (line.starts_with('#')) line.remove_prefix(1);
            return std::string(first_chars(trim_unicode(line), kTitleChars));
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // With no non-blank line, the title is a fixed text followed by the date part without its
    // dashes, so four digits, dash, two digits, dash, two digits add eight digits.
    std::string title = "语音记录";
    if (auto date = date_part(created_at)) {
        std::string digits;
        for (char c : *date)
            if (c != '-') digits += c;
        if (!digits.empty()) title += " " + digits;
    }
    return title;
}

// The record's string tags in order, anything else dropped; the fixed tag is put in front only
// when no tag equals it, and other duplicates stay.
std::vector<std::string> inspiration_tags(const Json& record) {
    std::vector<std::string> tags;
    if (const Json* list = member_of(record, "tags"); list && list->is_array())
        for (const Json& tag : *list)
            if (tag.is_string()) tags.push_back(tag.get<std::string>());
    if (std::ranges::find(tags, "quarn") == tags.end()) tags.insert(tags.begin(), "quarn");
    return tags;
}

// The `file` of a media object when it names a file inside the inspiration's media folder.
std::optional<std::string> media_file(const Json& media) {
    if (!media.is_object()) return std::nullopt;
    std::string file = text_of(media, "file");
    // Rejects an empty name and one with a separator or dot segment, so the copy source stays
    // inside the short id's folder.
    if (!is_single_name(file)) return std::nullopt;
    return file;
}

// A due date that YAML would not read back as the same plain text is quoted.
std::string due_value(std::string_view due) {
    // Requires a non-empty due, which write_todo_note supplies after trimming; "5pm" stays plain,
    // while "-1", "a: b" and "x #y" are quoted.
    constexpr std::string_view indicators = "-?:,[]{}#&*!|>'\"%@`";
    bool plain = indicators.find(due.front()) == std::string_view::npos && !due.ends_with(':') &&
                 due.find(": ") == std::string_view::npos && due.find(" #") == std::string_view::npos &&
                 std::ranges::none_of(due, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
    return plain ? std::string(due) : quote_value(due);
}

}  // namespace

// Decodes UTF-8 one scalar value at a time and builds the counting and cutting helpers on that
// decoder. As a result, a malformed byte counts as one character of one byte, and every cut that
// first_chars makes falls after a whole decoded sequence. trim_unicode hands its work to the core
// white-space trim, and ascii_alnum_prefix works byte by byte.
void write_inspiration_note(const platform::Paths& paths, const Json& record) {
    if (!record.is_object()) return;
    auto media = storage::media_dir(paths, storage::MediaKind::Inspirations);
    if (!media) return;
    const Json* id_member = member_of(record, "id");
    if (!id_member || !id_member->is_string()) return;
    const std::string id = id_member->get<std::string>();
    std::string_view short_id = id;
    if (short_id.starts_with(kInspirationPrefix)) short_id.remove_prefix(kInspirationPrefix.size());
    // The shortened id names folders; one that would leave them gets no note.
    if (!is_single_name(short_id)) return;
    const std::string full_text = text_of(record, "text");
    // A view into full_text, which must outlive it; the title and body use the trimmed text.
    const std::string_view text = trim_unicode(full_text);
    const std::string created = text_of(record, "createdAt");

    const std::string title = inspiration_title(text, created);
    // Empty only when the first non-blank line is all '#' marks.
    if (title.empty()) return;

    std::string body = fmt::format("# {}\n\n", title);
    if (!text.empty()) body += fmt::format("{}\n\n", text);
    std::vector<VaultAttachment> attachments;
    // Records where write_entry copies the file from and its path under the notes root, then
    // returns that path for the embed or link.
    auto attach = [&](const std::string& file) {
        std::string relative = fmt::format("attachments/{}/{}", short_id, file);
        attachments.push_back({*media / short_id / file, relative});
        return relative;
    };
    // Entries that are not objects or that name no single file are skipped silently.
    if (const Json* images = member_of(record, "images"); images && images->is_array())
        for (const Json& image : *images)
            if (auto file = media_file(image)) body += fmt::format("![[{}]]\n", attach(*file));
    if (const Json* audio = member_of(record, "audio"))
        if (auto file = media_file(*audio)) body += fmt::format("\n- [[{}|🔊 录音]]\n", attach(*file));
    const std::string transcript = text_of(record, "transcript");
    if (auto trimmed = trim_unicode(transcript); !trimmed.empty()) body += fmt::format("\n---\n\n{}\n", trimmed);

    FrontMatter matter{.id = id, .type = "journal", .created = created, .updated = text_of(record, "updatedAt"),
                       .extra_lines = {}, .tags = inspiration_tags(record)};
    (void)write_entry(paths, {.id = id, .title = title, .markdown = front_matter(matter, body),
                              .attachments = std::move(attachments), .section = std::string(kJournalSection)});
}

void write_todo_note(const platform::Paths& paths, const Json& record) {
    if (!record.is_object()) return;
    const Json* id_member = member_of(record, "id");
    if (!id_member || !id_member->is_string()) return;
    const std::string id = id_member->get<std::string>();
    const std::string full_title = text_of(record, "title");
    const std::string title(trim_unicode(full_title));
    if (title.empty()) return;
    const Json* completed_member = member_of(record, "completed");
    // Only a JSON true counts; a string "true" or a number leaves the task open.
    const bool completed = completed_member && completed_member->is_boolean() && completed_member->get<bool>();

    const std::string due_text = text_of(record, "dueDate");
    std::optional<std::string_view> due;
    // A due date longer than ten bytes is cut to its date part, or kept whole when that cut would
    // split a character.
    if (auto trimmed = trim_unicode(due_text); !trimmed.empty())
        due = trimmed.size() > kDateBytes ? date_part(trimmed).value_or(trimmed) : trimmed;

    std::string body = fmt::format("# {}\n\n- [{}] {}", title, completed ? "x" : " ", title);
    if (due) body += fmt::format(" 📅 {}", *due);
    // The id marker may be empty when the id holds no ASCII letter or digit.
    body += fmt::format(" 🆔 {}\n", ascii_alnum_prefix(id, kTodoShortIdChars));

    FrontMatter matter{.id = id, .type = "task", .created = text_of(record, "createdAt"),
                       .updated = text_of(record, "updatedAt"),
                       .extra_lines = {fmt::format("completed: {}", completed)}, .tags = {"quarn", "task"}};
    if (due) matter.extra_lines.push_back("due: " + due_value(*due));
    (void)write_entry(paths, {.id = id, .title = title, .markdown = front_matter(matter, body), .attachments = {},
                              .section = std::string(kTaskSection)});
}

}  // namespace quarn::vault
