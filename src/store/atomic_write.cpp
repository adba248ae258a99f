// The atomic file write (temporary sibling, sync, rename, folder sync) and the removal of
// temporary files whose writer was killed before its rename.

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "logging/logging.h"
#include "store/atomic_file.h"

namespace quarn::local_store {
namespace {

// Combined with the pid in the name, this process-wide counter gives every AtomicFile::create call
// its own temporary name, even for one target.
std::atomic<unsigned long long> g_tmp_counter{0};

// Pieces at least this large skip the buffer.
constexpr std::size_t kBufferSize = 1 << 20;
// Writeback of what is written starts at every step, so the disk works while later pieces are
// still being copied and the final sync has little left to wait for.
constexpr std::size_t kWritebackStep = 8 << 20;

// The rename is only durable once the folder entry reaches the disk too.
void sync_directory(const fs::path& dir) {
    // A folder that cannot be opened is skipped silently; the rename has already happened by then,
    // so the commit still succeeds.
    core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

Result<fs::path> prepare_parent(const fs::path& path) {
    fs::path parent = path.parent_path();
    // A bare name such as "x.json" has an empty parent and is refused rather than written in the
    // working folder.
    if (parent.empty()) return fail("Write target has no parent directory");
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) return fail(os_error_text(error));
    if (!path.has_filename()) return fail("Write target has no file name");
    return parent;
}

Result<core::UniqueFd> open_temporary(const fs::path& tmp) {
    // O_TRUNC empties a leftover file of the same name; the 0644 mode is filtered by the umask,
    // and set_mode can change it afterwards.
    core::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return fail(last_os_error_text());
    return fd;
}

bool is_decimal(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The writer's process id when `name` is "<target>.<pid>-<counter>.tmp".
std::optional<pid_t> temporary_writer(std::string_view name) {
    constexpr std::string_view kSuffix = ".tmp";
    if (!name.ends_with(kSuffix)) return std::nullopt;
    name.remove_suffix(kSuffix.size());
    // Example: "index.json.4242-7.tmp" loses ".tmp", the last dot splits off "4242-7", and 4242 is
    // the pid. Names from create_via, such as "index.tmp", have no dash and never match.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string_view stamp = name.substr(dot + 1);
    const auto dash = stamp.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view pid_text = stamp.substr(0, dash);
    if (!is_decimal(pid_text) || !is_decimal(stamp.substr(dash + 1))) return std::nullopt;
    pid_t pid = 0;
    auto [end, error] = std::from_chars(pid_text.begin(), pid_text.end(), pid);
    // Zero and negative pids are refused because kill would then address process groups.
    if (error != std::errc() || end != pid_text.end() || pid <= 0) return std::nullopt;
    return pid;
}

// A process that exists but is not ours to signal still runs.
bool is_running(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

Result<void> AtomicFile::set_mode(unsigned mode) {
    // The mode is set on the temporary through its descriptor and carries over with the rename, so
    // it must be set before commit closes it.
    if (::fchmod(m_fd.get(), static_cast<mode_t>(mode)) != 0) return fail(last_os_error_text());
    return {};
}

Result<AtomicFile> AtomicFile::create(const fs::path& target) {
    fs::path parent = TRY(prepare_parent(target));
    // Target "index.json" in process 4242 with counter 7 gives "index.json.4242-7.tmp", the exact
    // form temporary_writer reads back.
    fs::path tmp = parent / fmt::format("{}.{}-{}.tmp", target.filename().string(), ::getpid(), g_tmp_counter.fetch_add(1));
    core::UniqueFd fd = TRY(open_temporary(tmp));
    return AtomicFile(target, std::move(tmp), std::move(fd));
}

Result<AtomicFile> AtomicFile::create_via(const fs::path& target, std::string_view tmp_extension) {
    TRY(prepare_parent(target));
    fs::path tmp = target;
    // Target "config.json" with "tmp" gives "config.tmp"; the name does not depend on the process.
    tmp.replace_extension(tmp_extension);
    core::UniqueFd fd = TRY(open_temporary(tmp));
    return AtomicFile(target, std::move(tmp), std::move(fd));
}

AtomicFile::AtomicFile(fs::path target, fs::path tmp, core::UniqueFd fd)
    : m_target(std::move(target)), m_tmp(std::move(tmp)), m_fd(std::move(fd)) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept = default;

AtomicFile::~AtomicFile() { discard(); }

// While the temporary file is open it is ours to remove.
void AtomicFile::discard() {
    // An open descriptor marks an uncommitted temporary; the removal's error is dropped because a
    // destructor cannot report it.
    if (!m_fd) return;
    m_fd.reset();
    std::error_code ignored;
    fs::remove(m_tmp, ignored);
}

Result<void> AtomicFile::write(std::string_view bytes) {
    // With 900 KiB buffered, a 200 KiB piece would pass 1 MiB, so the buffer is flushed first and
    // the piece buffered; a 2 MiB piece is flushed behind the buffer and written straight through,
    // keeping byte order.
    if (m_buffer.size() + bytes.size() > kBufferSize) TRY(flush());
    if (bytes.size() >= kBufferSize) return write_through(bytes);
    if (m_buffer.capacity() < kBufferSize) m_buffer.reserve(kBufferSize);
    m_buffer.append(bytes);
    return {};
}

Result<void> AtomicFile::flush() {
    auto written = write_through(m_buffer);
    // The buffer is cleared even when the write fails; the failure still reaches the caller.
    m_buffer.clear();
    return written;
}

Result<void> AtomicFile::write_through(std::string_view bytes) {
    TRY(core::write_all(m_fd.get(), bytes));
    m_written += bytes.size();
    start_writeback();
    return {};
}

void AtomicFile::start_writeback() {
    // Once 8 MiB have been written since the last hint, the range from m_writeback_started to
    // m_written is queued; smaller gaps wait.
    if (m_written - m_writeback_started < kWritebackStep) return;
    // Only a hint: the sync before the rename is what makes the data durable.
    ::sync_file_range(m_fd.get(), static_cast<off_t>(m_writeback_started),
                      static_cast<off_t>(m_written - m_writeback_started), SYNC_FILE_RANGE_WRITE);
    m_writeback_started = m_written;
}

Result<void> AtomicFile::commit() {
    // All steps run in one lambda so every failure reaches the single cleanup below; syncing
    // before the rename keeps the target from naming data not yet on disk.
    auto done = [&]() -> Result<void> {
        TRY(flush());
        if (::fsync(m_fd.get()) != 0) return fail(last_os_error_text());
        TRY(m_fd.close());
        if (::rename(m_tmp.c_str(), m_target.c_str()) != 0) return fail(last_os_error_text());
        return {};
    }();
    if (!done) {
        // Whichever step failed, the rename has not taken place, so the old target stays and only
        // the temporary is removed.
        m_fd.reset();
        std::error_code ignored;
        fs::remove(m_tmp, ignored);
        return done;
    }
    // The folder holding both files is synced only after a successful rename, and its failure is
    // not reported.
    sync_directory(m_tmp.parent_path());
    return {};
}

// On any failure the target is left as it was, and the destructor removes the temporary.
Result<void> write_atomic(const fs::path& path, std::string_view bytes) {
    AtomicFile file = TRY(AtomicFile::create(path));
    TRY(file.write(bytes));
    return file.commit();
}

Result<void> write_atomic_via(const fs::path& path, std::string_view bytes, std::string_view tmp_extension) {
    AtomicFile file = TRY(AtomicFile::create_via(path, tmp_extension));
    TRY(file.write(bytes));
    return file.commit();
}

// Removes files left by AtomicFile::create whose writer process has ended, returning how many
// went; a walk error stops the loop quietly with the count so far.
std::size_t remove_stale_temporaries(const fs::path& folder) {
    constexpr int kMaxDepth = 3;
    std::size_t removed = 0;
    std::error_code error;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    for (fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
        // Entries at depth three are still examined but are not entered.
        if (it.depth() >= kMaxDepth) it.disable_recursion_pending();
        std::error_code status_error;
        // Symlinks are skipped so a link is never removed; a status error makes the entry fail
        // both tests, and it is skipped.
        if (!it->is_regular_file(status_error) || it->is_symlink(status_error)) continue;
        std::optional<pid_t> writer = temporary_writer(it->path().filename().string());
        // The current process, and any process kill refuses with EPERM, count as running, so their
        // files stay.
        if (!writer || is_running(*writer)) continue;
        std::error_code remove_error;
        // Only a removal that happened is counted and logged; a file already gone yields false.
        if (fs::remove(it->path(), remove_error)) {
            ++removed;
            logging::info("local_store", "Removed {}, left by process {} that no longer runs", it->path().string(),
                          *writer);
        }
    }
    return removed;
}

}  // namespace quarn::local_store
