#pragma once
// A file replaced atomically: bytes go to a temporary sibling, which commit() syncs and renames
// over the target. Dropped without a commit, the temporary file is removed and the target stays.

#include <string>
#include <string_view>

#include "store/store.h"

namespace quarn::local_store {

class AtomicFile {
public:
    // Through "<name>.<pid>-<counter>.tmp" beside target.
    static Result<AtomicFile> create(const fs::path& target);
    // Through the sibling named after target with its extension replaced by tmp_extension.
    static Result<AtomicFile> create_via(const fs::path& target, std::string_view tmp_extension);

    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    ~AtomicFile();

    // Buffered; large pieces go straight to the file.
    Result<void> write(std::string_view bytes);
    // The permission bits the file will have (0644 unless set).
    Result<void> set_mode(unsigned mode);
    // Writes what is buffered, syncs the file, renames it over the target and syncs the folder.
    Result<void> commit();

private:
    AtomicFile(fs::path target, fs::path tmp, core::UniqueFd fd);
    Result<void> flush();
    Result<void> write_through(std::string_view bytes);
    void start_writeback();
    void discard();

    fs::path m_target;
    fs::path m_tmp;
    core::UniqueFd m_fd;  // open until the commit or the discard
    std::string m_buffer;
    std::size_t m_written = 0;
    std::size_t m_writeback_started = 0;
};

}  // namespace quarn::local_store
