#pragma once
// Shows a file or folder in the desktop's file manager. The desktop backend asks the file manager
// over D-Bus to select the item and falls back to opening its parent folder; the recording backend
// only remembers what it was asked, for tests.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace quarn::platform {

class Opener {
public:
    virtual ~Opener() = default;
    // Opens the file manager on the parent of path with path selected; a path that does not exist
    // fails with the system's text.
    Result<void> reveal(const std::filesystem::path& path);

private:
    virtual Result<void> show_item(const std::filesystem::path& path) = 0;
};

std::unique_ptr<Opener> make_desktop_opener();

class RecordingOpener final : public Opener {
public:
    // While set, every reveal fails with this text and records nothing.
    void fail_with(std::optional<std::string> text) { m_failure = std::move(text); }
    const std::vector<std::filesystem::path>& revealed() const { return m_revealed; }

private:
    Result<void> show_item(const std::filesystem::path& path) override;

    std::vector<std::filesystem::path> m_revealed;
    std::optional<std::string> m_failure;
};

}  // namespace quarn::platform
