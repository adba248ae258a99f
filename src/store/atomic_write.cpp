#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "store/store.h"

namespace quarn::local_store {
namespace {

std::atomic<unsigned long long> g_tmp_counter{0};

Result<void> write_and_sync(const fs::path& file, std::string_view bytes) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(last_os_error_text());
    const char* data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            std::string error = last_os_error_text();
            ::close(fd);
            return fail(error);
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    if (::fsync(fd) != 0) {
        std::string error = last_os_error_text();
        ::close(fd);
        return fail(error);
    }
    if (::close(fd) != 0) return fail(last_os_error_text());
    return {};
}

// The rename is only durable once the folder entry reaches the disk too.
void sync_directory(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

Result<void> replace_through(const fs::path& target, const fs::path& tmp, std::string_view bytes) {
    auto written = write_and_sync(tmp, bytes);
    if (written && ::rename(tmp.c_str(), target.c_str()) != 0) written = fail(last_os_error_text());
    if (!written) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return written;
    }
    sync_directory(tmp.parent_path());
    return {};
}

Result<fs::path> prepare_parent(const fs::path& path) {
    fs::path parent = path.parent_path();
    if (parent.empty()) return fail("Write target has no parent directory");
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) return fail(os_error_text(error));
    return parent;
}

}  // namespace

Result<void> write_atomic(const fs::path& path, std::string_view bytes) {
    fs::path parent = TRY(prepare_parent(path));
    if (!path.has_filename()) return fail("Write target has no file name");
    std::string tmp_name = fmt::format("{}.{}-{}.tmp", path.filename().string(), ::getpid(), g_tmp_counter.fetch_add(1));
    return replace_through(path, parent / tmp_name, bytes);
}

Result<void> write_atomic_via(const fs::path& path, std::string_view bytes, std::string_view tmp_extension) {
    TRY(prepare_parent(path));
    if (!path.has_filename()) return fail("Write target has no file name");
    fs::path tmp = path;
    tmp.replace_extension(tmp_extension);
    return replace_through(path, tmp, bytes);
}

}  // namespace quarn::local_store
