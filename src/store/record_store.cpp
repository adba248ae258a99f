// The local record store: named collections of JSON records, one index.json each in the data
// folder, read whole by every operation and rewritten atomically by every change.
//
// An operation reads the file once, front to back, through a buffer of bounded size: the scan
// (collection_text.h) finds each record, its `id` and `createdAt`, and whether it is already in the
// written form. Such records travel as the file's own bytes: a listing copies them, a change
// writes them back as they are around the one record it prints. A record in any other form (a
// file edited by hand) is parsed and printed, so the next write leaves the whole file in the
// written form, exactly as parsing and printing everything would. A file the scan does not take
// (not a collection, or nesting or numbers only the full reader judges) is read whole by the full
// reader, which describes the fault, and the operation runs again on what it read.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <type_traits>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <simdjson.h>

#include "core/json.h"
#include "core/text.h"
#include "platform/paths.h"
#include "store/atomic_file.h"
#include "store/collection_text.h"
#include "store/store.h"

namespace quarn::local_store {
namespace {

using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------------------------------------
// The data folder and the collections in it

Result<void> create_folder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return fail(os_error_text(error));
    return {};
}

// Collection names come from code, but a name that could leave the data folder is refused anyway.
bool is_plain_folder_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// ------------------------------------------------------------------------------------------
// Locks: a mutex per collection file for the threads of this process, flock on a file beside
// it for other processes. Both waits are bounded.

// Symlinks and relative spellings of one file must share one lock.
std::string lock_key(const fs::path& file) {
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(file, error);
    if (!error) return canonical.string();
    return fs::absolute(file, error).lexically_normal().string();
}

std::string timed_out_text(const std::string& key, std::chrono::milliseconds wait) {
    return fmt::format("Timed out after {:g} s waiting for the lock of {}", static_cast<double>(wait.count()) / 1000,
                       key);
}

Result<std::unique_lock<std::timed_mutex>> lock_within_process(const std::string& key, Clock::time_point deadline,
                                                               std::chrono::milliseconds wait) {
    // Collections are few, so entries live for the whole process and their addresses stay valid.
    static std::mutex table_mutex;
    static std::map<std::string, std::timed_mutex> table;
    std::timed_mutex* mutex = nullptr;
    {
        std::lock_guard guard(table_mutex);
        mutex = &table[key];
    }
    std::unique_lock lock(*mutex, std::defer_lock);
    if (!lock.try_lock_until(deadline)) return fail(timed_out_text(key, wait));
    return lock;
}

// The open lock file, held with flock until it is closed.
Result<core::UniqueFd> lock_across_processes(const std::string& key, Clock::time_point deadline,
                                             std::chrono::milliseconds wait) {
    const fs::path lock_file = key + ".lock";
    core::UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd && errno == ENOENT) {
        // The collection's folder went away since it was resolved; a write would create it too.
        TRY(create_folder(lock_file.parent_path()));
        fd.reset(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    }
    if (!fd) return fail(last_os_error_text());
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EWOULDBLOCK) return fail(os_error_text(error));
        if (Clock::now() >= deadline) return fail(timed_out_text(key, wait));
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

// ------------------------------------------------------------------------------------------
// Reading: where an operation's records come from

// The read buffer grows beyond this only for a record that does not fit.
constexpr std::size_t kReadBufferSize = 1 << 20;

// The file at `file` opened for reading; none when it does not exist.
Result<std::optional<core::UniqueFd>> open_for_reading(const fs::path& file) {
    core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        return fail(last_os_error_text());
    }
    return fd;
}

// Up to `size` bytes at `offset`, fewer only at the end of the file.
Result<std::size_t> read_at(int fd, char* data, std::size_t size, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd, data + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(last_os_error_text());
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

Result<std::string> read_all(int fd) {
    struct stat info {};
    const auto expected = ::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
    std::string text;
    Result<std::size_t> got = 0;
    // Read straight into the string: filling it with zeros first would cost as much as the read.
    text.resize_and_overwrite(expected, [&](char* data, std::size_t size) {
        got = read_at(fd, data, size, 0);
        return got ? *got : 0;
    });
    TRY(got);
    // The file may have grown since fstat.
    char buffer[64 * 1024];
    for (;;) {
        std::size_t more = TRY(read_at(fd, buffer, sizeof buffer, text.size()));
        if (more == 0) return text;
        text.append(buffer, more);
    }
}

bool is_blank(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; });
}

// "line L column C" of the first byte that is not JSON white space, as the strict reader places
// a container of the wrong type: lines from 1, the column counting the bytes before it on its line.
std::string position_of_first_value(std::string_view text) {
    std::size_t line = 1, column = 0;
    for (char c : text) {
        if (c == '\n') {
            ++line;
            column = 0;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            ++column;
        } else {
            break;
        }
    }
    return fmt::format("line {} column {}", line, column);
}

Result<Json> parse(std::string_view text) { return json::parse(text); }

// The full reader: one JSON array and nothing but white space after it, read by the strict
// reader (no byte-order mark, nesting no deeper than its limit); the error describes the first
// fault with its line and column.
Result<Json> parse_record_array(std::string_view text) {
    Json value = TRY(json::parse(text));
    if (!value.is_array())
        return fail(fmt::format("invalid type: {}, expected a sequence at {}", json::describe(value),
                                position_of_first_value(text)));
    return value;
}

const std::string* string_field(const Json& record, const char* name) {
    if (!record.is_object()) return nullptr;
    auto field = record.find(name);
    if (field == record.end() || !field->is_string()) return nullptr;
    return field->get_ptr<const std::string*>();
}

std::optional<std::string> optional_copy(const std::string* text) {
    if (!text) return std::nullopt;
    return *text;
}

const std::string* pointer_to(const std::optional<std::string>& text) { return text ? &*text : nullptr; }

// One stored record as an operation sees it: its written form and the two fields the store
// relies on.
struct StoredRecord {
    std::string_view text;  // valid until the next record is asked for
    std::optional<std::uint64_t> file_offset;  // where `text` lies in the file, when it is the file's own bytes
    std::optional<std::string> id;
    std::optional<std::string> created_at;

    bool has_id(std::string_view wanted) const { return id && *id == wanted; }
};

// The records an operation goes through, in stored order.
class RecordSource {
public:
    virtual ~RecordSource() = default;
    // The next record; null after the last.
    virtual Result<const StoredRecord*> next() = 0;
    // Copies `size` bytes of the file at `offset` (a record's file_offset).
    virtual Result<void> copy_from_file(std::uint64_t offset, std::size_t size, char* destination) = 0;
};

// The records of a collection file as the scan finds them, read through a bounded buffer.
class ScannedRecords final : public RecordSource {
public:
    explicit ScannedRecords(int fd) : m_fd(fd), m_capacity(kReadBufferSize), m_buffer(new char[m_capacity + 1]) {
        m_buffer[0] = '\0';
    }

    // Whether the scan gave up on the file, which is then for the full reader.
    bool gave_up() const { return m_gave_up; }

    Result<const StoredRecord*> next() override {
        for (;;) {
            const std::string_view unread(m_buffer.get() + m_begin, m_end - m_begin);
            RecordScanner::Step step = m_scanner.step(unread, m_at_end);
            switch (step.outcome) {
            case RecordScanner::Outcome::need_more:
                m_begin += step.consumed;
                TRY(read_more());
                continue;
            case RecordScanner::Outcome::end: return nullptr;
            case RecordScanner::Outcome::unscannable: return give_up();
            case RecordScanner::Outcome::record: break;
            }
            const std::string_view text = unread.substr(step.record.offset, step.record.size);
            const std::uint64_t offset = m_buffer_offset + m_begin + step.record.offset;
            m_begin += step.consumed;
            // Everything else the scan passes over is ASCII.
            if (!simdjson::validate_utf8(text)) return give_up();
            if (step.record.canonical) {
                m_record = {text, offset, std::move(step.record.id), std::move(step.record.created_at)};
                return &m_record;
            }
            auto value = parse(text);
            if (!value) return give_up();
            auto printed = record_text(*value);
            if (!printed) return give_up();
            m_printed = std::move(*printed);
            m_record = {m_printed, std::nullopt, optional_copy(string_field(*value, "id")),
                        optional_copy(string_field(*value, "createdAt"))};
            return &m_record;
        }
    }

    Result<void> copy_from_file(std::uint64_t offset, std::size_t size, char* destination) override {
        return core::pread_exact(m_fd, std::span<char>(destination, size), offset);
    }

private:
    Result<const StoredRecord*> give_up() {
        m_gave_up = true;
        return fail("the scan gave up on the file");
    }

    // Keeps the unread text, moved to the front, and reads after it; a record larger than the
    // buffer doubles it.
    Result<void> read_more() {
        const std::size_t kept = m_end - m_begin;
        if (m_begin > 0) {
            std::memmove(m_buffer.get(), m_buffer.get() + m_begin, kept);
            m_buffer_offset += m_begin;
            m_begin = 0;
            m_end = kept;
        }
        if (m_end == m_capacity) {
            auto larger = std::make_unique<char[]>(2 * m_capacity + 1);
            std::memcpy(larger.get(), m_buffer.get(), m_end);
            m_buffer = std::move(larger);
            m_capacity *= 2;
        }
        std::size_t got = TRY(read_at(m_fd, m_buffer.get() + m_end, m_capacity - m_end, m_buffer_offset + m_end));
        if (got == 0) m_at_end = true;
        m_end += got;
        m_buffer[m_end] = '\0';
        return {};
    }

    int m_fd;
    std::size_t m_capacity;
    std::unique_ptr<char[]> m_buffer;  // text [m_begin, m_end) is unread; a zero byte follows it
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    std::uint64_t m_buffer_offset = 0;  // where the buffer's first byte lies in the file
    bool m_at_end = false;
    bool m_gave_up = false;
    RecordScanner m_scanner;
    StoredRecord m_record;
    std::string m_printed;
};

// The records of a file the full reader read whole, each printed.
class ParsedRecords final : public RecordSource {
public:
    void add(std::string text, const Json& value) {
        m_texts.push_back(std::make_unique<std::string>(std::move(text)));
        m_records.push_back({*m_texts.back(), std::nullopt, optional_copy(string_field(value, "id")),
                             optional_copy(string_field(value, "createdAt"))});
    }

    Result<const StoredRecord*> next() override {
        if (m_next == m_records.size()) return nullptr;
        return &m_records[m_next++];
    }

    Result<void> copy_from_file(std::uint64_t, std::size_t, char*) override {
        return fail("the records were not read from the file");
    }

private:
    std::vector<std::unique_ptr<std::string>> m_texts;
    std::vector<StoredRecord> m_records;
    std::size_t m_next = 0;
};

// No file yet: no records.
class NoRecords final : public RecordSource {
public:
    Result<const StoredRecord*> next() override { return nullptr; }
    Result<void> copy_from_file(std::uint64_t, std::size_t, char*) override { return fail("there is no file"); }
};

// A collection file that cannot be read: `unreadable` when its text is not a collection (it is
// then set aside), otherwise an error that leaves the file as it is.
struct ReadFailure {
    std::string error;
    bool unreadable = false;
};

std::expected<ParsedRecords, ReadFailure> read_whole(const fs::path& file) {
    auto text = read_utf8_file(file);
    if (!text) return std::unexpected(ReadFailure{text.error()});
    ParsedRecords records;
    if (!*text || is_blank(**text)) return records;
    auto values = parse_record_array(**text);
    if (!values) return std::unexpected(ReadFailure{values.error(), true});
    for (const Json& value : *values) {
        auto printed = record_text(value);
        if (!printed) return std::unexpected(ReadFailure{printed.error()});
        records.add(std::move(*printed), value);
    }
    return records;
}

// What an operation over the records gives (Result<T> gives T).
template <typename Operation>
using OperationValue = typename std::invoke_result_t<Operation&, RecordSource&>::value_type;

// Runs `operation` over the stored records of `file`, scanned from the file; when the scan gives
// up, the full reader reads the file whole and the operation runs again on what it read.
template <typename Operation>
std::expected<OperationValue<Operation>, ReadFailure> over_records(const fs::path& file, Operation& operation) {
    auto opened = open_for_reading(file);
    if (!opened) return std::unexpected(ReadFailure{opened.error()});
    auto result = [&] {
        if (!*opened) {
            NoRecords none;
            return std::make_pair(operation(none), false);
        }
        ScannedRecords scanned(opened->value().get());
        auto done = operation(scanned);
        return std::make_pair(std::move(done), scanned.gave_up());
    }();
    if (!result.second) {
        if (!result.first) return std::unexpected(ReadFailure{std::move(result.first.error())});
        return std::move(*result.first);
    }
    auto whole = read_whole(file);
    if (!whole) return std::unexpected(std::move(whole.error()));
    auto done = operation(*whole);
    if (!done) return std::unexpected(ReadFailure{std::move(done.error())});
    return std::move(*done);
}

}  // namespace

Result<fs::path> preserve_unreadable(const fs::path& file) {
    constexpr int kMaxSuffix = 1000;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    fs::path name = file.filename();
    const std::string stem = name.empty() || name == "." || name == ".." ? "store" : name.string();
    const std::string base = fmt::format("{}.corrupt-{:%Y%m%d-%H%M%S}", stem, local);
    int error = 0;
    for (int suffix = 0; suffix <= kMaxSuffix; ++suffix) {
        fs::path backup = file.parent_path() / (suffix == 0 ? base : fmt::format("{}-{}", base, suffix));
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) return backup;
        error = errno;
        if (error == EINVAL || error == ENOSYS) {
            // The file system cannot refuse to replace: check first, a race here is the lesser evil.
            std::error_code ignored;
            if (!fs::exists(backup, ignored)) {
                if (::rename(file.c_str(), backup.c_str()) == 0) return backup;
                error = errno;
                break;
            }
            error = EEXIST;
        }
        if (error != EEXIST) break;
    }
    return fail(os_error_text(error));
}

namespace {

// The same, where a text that is not a collection is set aside and the operation fails as the
// store's texts say. The caller holds the collection's lock.
template <typename Operation>
Result<OperationValue<Operation>> over_records_setting_aside(const fs::path& file, Operation operation) {
    auto result = over_records(file, operation);
    if (result) return std::move(*result);
    if (!result.error().unreadable) return fail(std::move(result.error().error));
    const std::string& fault = result.error().error;
    auto backup = preserve_unreadable(file);
    if (backup)
        return fail(fmt::format("Local store {} is unreadable ({}); preserved as {}", file.string(), fault,
                                backup->string()));
    return fail(fmt::format("Local store {} is unreadable ({}); could not preserve it ({})", file.string(), fault,
                            backup.error()));
}

// List and find wait for writers of this process only (another process replaces the file
// atomically), but set a file aside only under the full lock, after reading it again: another
// process may have just replaced it with a sound one.
template <typename Operation>
Result<OperationValue<Operation>> query(const platform::Paths& paths, std::string_view name, Operation operation) {
    fs::path file = TRY(collection_index_path(paths, name));
    {
        const std::string key = lock_key(file);
        auto lock = TRY(lock_within_process(key, Clock::now() + kCollectionLockWait, kCollectionLockWait));
        auto result = over_records(file, operation);
        if (result) return std::move(*result);
        if (!result.error().unreadable) return fail(std::move(result.error().error));
    }
    auto lock = TRY(lock_collection(file));
    return over_records_setting_aside(file, std::move(operation));
}

// ------------------------------------------------------------------------------------------
// Writing and listing order

// A collection file being written: record texts go between "[\n  ", ",\n  " and "\n]" ("[]"
// without records).
class CollectionWriter {
public:
    static Result<CollectionWriter> create(const fs::path& file) { return CollectionWriter(TRY(AtomicFile::create(file))); }

    Result<void> add(std::string_view record_text) {
        TRY(m_file.write(m_records == 0 ? kArrayOpen : kRecordSeparator));
        ++m_records;
        return m_file.write(record_text);
    }

    Result<void> commit() {
        TRY(m_file.write(m_records == 0 ? kEmptyArray : kArrayClose));
        return m_file.commit();
    }

private:
    explicit CollectionWriter(AtomicFile file) : m_file(std::move(file)) {}

    AtomicFile m_file;
    std::size_t m_records = 0;
};

// std::string compares its characters as unsigned char, so this is byte order of the UTF-8 text.
bool created_later(const std::string* a, const std::string* b) {
    if (!a) return false;
    if (!b) return true;
    return *a > *b;
}

// A record kept for the listing: its place in the file, or its printed text.
struct Listed {
    std::optional<std::string> created_at;
    std::optional<std::uint64_t> file_offset;
    std::size_t size = 0;
    std::string printed;
};

// Asks for huge pages under a large buffer that nothing has touched yet: it is then faulted in
// 2 MiB at a time instead of 4 KiB, which is most of the cost of filling it.
void prefer_huge_pages(char* data, std::size_t size) {
    constexpr std::uintptr_t kHugePage = 2 << 20;
    if (size < 2 * kHugePage) return;
    const auto start = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePage - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

void sort_for_listing(std::vector<Listed>& listed) {
    std::ranges::stable_sort(listed, [](const Listed& a, const Listed& b) {
        return created_later(pointer_to(a.created_at), pointer_to(b.created_at));
    });
}

}  // namespace

// ------------------------------------------------------------------------------------------
// The store's operations

Result<fs::path> ensure_app_data_dir(const platform::Paths& paths) {
    fs::path folder = TRY(paths.app_data_dir());
    TRY(create_folder(folder));
    return folder;
}

Result<fs::path> collection_index_path(const platform::Paths& paths, std::string_view collection) {
    if (!is_plain_folder_name(collection)) return fail(fmt::format("Invalid collection name: {}", collection));
    fs::path file = TRY(ensure_app_data_dir(paths)) / collection / "index.json";
    TRY(create_folder(file.parent_path()));
    return file;
}

CollectionLock::CollectionLock(std::unique_lock<std::timed_mutex> thread_lock, core::UniqueFd file_lock)
    : m_thread_lock(std::move(thread_lock)), m_file_lock(std::move(file_lock)) {}

CollectionLock::CollectionLock(CollectionLock&& other) noexcept = default;

CollectionLock& CollectionLock::operator=(CollectionLock&& other) noexcept {
    if (this != &other) {
        unlock();
        m_thread_lock = std::move(other.m_thread_lock);
        m_file_lock = std::move(other.m_file_lock);
    }
    return *this;
}

CollectionLock::~CollectionLock() { unlock(); }

// The other processes' lock goes first, then this process's, the reverse of taking them.
void CollectionLock::unlock() {
    m_file_lock.reset();
    if (m_thread_lock.owns_lock()) m_thread_lock.unlock();
}

Result<CollectionLock> lock_collection(const fs::path& file, std::chrono::milliseconds wait) {
    const std::string key = lock_key(file);
    const auto deadline = Clock::now() + wait;
    auto thread_lock = TRY(lock_within_process(key, deadline, wait));
    core::UniqueFd file_lock = TRY(lock_across_processes(key, deadline, wait));
    return CollectionLock(std::move(thread_lock), std::move(file_lock));
}

Result<std::optional<std::string>> read_file_if_exists(const fs::path& file) {
    auto opened = TRY(open_for_reading(file));
    if (!opened) return std::nullopt;
    return TRY(read_all(opened->get()));
}

Result<std::optional<std::string>> read_utf8_file(const fs::path& file) {
    auto bytes = TRY(read_file_if_exists(file));
    if (!bytes) return std::nullopt;
    std::string& text = *bytes;
    if (!simdjson::validate_utf8(text)) {
        std::size_t bad = core::first_invalid_utf8(text).value_or(0);
        return fail(fmt::format("stream did not contain valid UTF-8 (invalid byte at offset {})", bad));
    }
    return text;
}

Result<std::vector<Json>> read_records(const fs::path& file) {
    return over_records_setting_aside(file, [](RecordSource& source) -> Result<std::vector<Json>> {
        std::vector<Json> records;
        while (const StoredRecord* record = TRY(source.next())) records.push_back(TRY(parse(record->text)));
        return records;
    });
}

Result<void> write_records(const fs::path& file, const std::vector<Json>& records) {
    std::vector<std::string> texts;
    texts.reserve(records.size());
    for (const Json& record : records) texts.push_back(TRY(record_text(record)));
    CollectionWriter out = TRY(CollectionWriter::create(file));
    for (const std::string& text : texts) TRY(out.add(text));
    return out.commit();
}

Result<std::vector<Json>> list_records(const platform::Paths& paths, std::string_view collection) {
    return query(paths, collection, [](RecordSource& source) -> Result<std::vector<Json>> {
        std::vector<std::pair<Json, std::optional<std::string>>> found;
        while (const StoredRecord* record = TRY(source.next()))
            found.emplace_back(TRY(parse(record->text)), record->created_at);
        std::ranges::stable_sort(found, [](const auto& a, const auto& b) {
            return created_later(pointer_to(a.second), pointer_to(b.second));
        });
        std::vector<Json> records;
        records.reserve(found.size());
        for (auto& [record, created_at] : found) records.push_back(std::move(record));
        return records;
    });
}

// The records' texts are copied once, straight from the file into the answer, in listing order.
Result<std::string> list_records_text(const platform::Paths& paths, std::string_view collection) {
    return query(paths, collection, [](RecordSource& source) -> Result<std::string> {
        std::vector<Listed> listed;
        while (const StoredRecord* record = TRY(source.next())) {
            Listed entry{record->created_at, record->file_offset, record->text.size(), {}};
            if (!record->file_offset) entry.printed = std::string(record->text);
            listed.push_back(std::move(entry));
        }
        if (listed.empty()) return std::string(kEmptyArray);
        sort_for_listing(listed);
        std::size_t size = kArrayOpen.size() + kArrayClose.size() + kRecordSeparator.size() * (listed.size() - 1);
        for (const Listed& entry : listed) size += entry.size;
        std::string text;
        Result<void> copied;
        text.resize_and_overwrite(size, [&](char* data, std::size_t) {
            prefer_huge_pages(data, size);
            char* at = data;
            for (const Listed& entry : listed) {
                const std::string_view before = at == data ? kArrayOpen : kRecordSeparator;
                at = std::ranges::copy(before, at).out;
                if (entry.file_offset) {
                    copied = source.copy_from_file(*entry.file_offset, entry.size, at);
                    if (!copied) return std::size_t{0};
                    at += entry.size;
                } else {
                    at = std::ranges::copy(entry.printed, at).out;
                }
            }
            at = std::ranges::copy(kArrayClose, at).out;
            return static_cast<std::size_t>(at - data);
        });
        TRY(copied);
        return text;
    });
}

// The first match in listing order, found without sorting the whole collection; only its text is kept.
Result<std::optional<Json>> find_record(const platform::Paths& paths, std::string_view collection,
                                        std::string_view id) {
    return query(paths, collection, [id](RecordSource& source) -> Result<std::optional<Json>> {
        std::optional<std::string> found;
        std::optional<std::string> found_created_at;
        while (const StoredRecord* record = TRY(source.next())) {
            if (!record->has_id(id)) continue;
            if (found && !created_later(pointer_to(record->created_at), pointer_to(found_created_at))) continue;
            found = std::string(record->text);
            found_created_at = record->created_at;
        }
        if (!found) return std::nullopt;
        return TRY(parse(*found));
    });
}

Result<Json> upsert_record(const platform::Paths& paths, std::string_view collection, Json record) {
    const std::string* own_id = string_field(record, "id");
    if (!own_id) return fail("Record id is required");
    const std::string id = *own_id;
    fs::path file = TRY(collection_index_path(paths, collection));
    // Printed before the lock is taken, so other writers wait for the write alone.
    const std::string printed = TRY(record_text(record));
    auto lock = TRY(lock_collection(file));
    TRY(over_records_setting_aside(file, [&](RecordSource& source) -> Result<bool> {
        CollectionWriter out = TRY(CollectionWriter::create(file));
        bool replaced = false;
        while (const StoredRecord* stored = TRY(source.next())) {
            const bool replace = !replaced && stored->has_id(id);
            TRY(out.add(replace ? std::string_view(printed) : stored->text));
            replaced = replaced || replace;
        }
        if (!replaced) TRY(out.add(printed));
        TRY(out.commit());
        return replaced;
    }));
    return record;
}

Result<std::optional<Json>> update_record(const platform::Paths& paths, std::string_view collection,
                                          std::string_view id, const RecordChange& change) {
    fs::path file = TRY(collection_index_path(paths, collection));
    auto lock = TRY(lock_collection(file));
    return over_records_setting_aside(file, [&](RecordSource& source) -> Result<std::optional<Json>> {
        auto out = CollectionWriter::create(file);
        std::optional<Json> changed;
        while (const StoredRecord* stored = TRY(source.next())) {
            if (!changed && stored->has_id(id)) {
                Json value = TRY(parse(stored->text));
                TRY(change(value));
                changed = std::move(value);
                // Without a file to write, finding the record is enough to know the change fails.
                if (!out) return fail(std::move(out.error()));
                TRY(out->add(TRY(record_text(*changed))));
            } else if (out) {
                TRY(out->add(stored->text));
            }
        }
        // A missing record leaves the file as it is: the new one is dropped unwritten.
        if (!changed) return std::nullopt;
        TRY(out->commit());
        return changed;
    });
}

Result<std::optional<Json>> patch_record(const platform::Paths& paths, std::string_view collection,
                                         std::string_view id, const Json& patch) {
    if (!patch.is_object()) return fail("Patch must be a JSON object");
    // Copying a value nested without bound would exhaust the stack.
    TRY(check_record_nesting(patch));
    return update_record(paths, collection, id, [&](Json& value) -> Result<void> {
        for (const auto& [field, field_value] : patch.items()) value[field] = field_value;
        return {};
    });
}

Result<void> delete_record(const platform::Paths& paths, std::string_view collection, std::string_view id) {
    fs::path file = TRY(collection_index_path(paths, collection));
    auto lock = TRY(lock_collection(file));
    TRY(over_records_setting_aside(file, [&](RecordSource& source) -> Result<bool> {
        CollectionWriter out = TRY(CollectionWriter::create(file));
        while (const StoredRecord* stored = TRY(source.next()))
            if (!stored->has_id(id)) TRY(out.add(stored->text));
        TRY(out.commit());
        return true;
    }));
    return {};
}

void sort_records_by_created_at(std::vector<Json>& records) {
    std::ranges::stable_sort(records, [](const Json& a, const Json& b) {
        return created_later(string_field(a, "createdAt"), string_field(b, "createdAt"));
    });
}

std::string now_timestamp() {
    auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(now);
    auto millis = (now - seconds).count();
    std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", utc, millis);
}

}  // namespace quarn::local_store
