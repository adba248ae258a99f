#include <map>

#include "store/store.h"

namespace quarn::local_store {
namespace {

// Symlinks and relative spellings of one file must share one mutex.
std::string lock_key(const fs::path& file) {
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(file, error);
    if (!error) return canonical.string();
    return fs::absolute(file, error).lexically_normal().string();
}

}  // namespace

std::unique_lock<std::mutex> lock_collection(const fs::path& file) {
    // Collections are few, so entries live for the whole process and their addresses stay valid.
    static std::mutex map_mutex;
    static std::map<std::string, std::mutex> locks;
    std::string key = lock_key(file);
    std::mutex* lock = nullptr;
    {
        std::lock_guard guard(map_mutex);
        lock = &locks[key];
    }
    return std::unique_lock(*lock);
}

}  // namespace quarn::local_store
