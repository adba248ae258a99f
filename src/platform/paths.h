#pragma once
// Where Quarn keeps its files: the application data folder, its log folder, the home and
// documents folders. The XDG backend reads the environment; the fixed backend roots everything
// in one folder for tests.

#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"

namespace quarn::platform {

inline constexpr const char* kAppIdentifier = "com.quarn.vellumkit";

class Paths {
public:
    virtual ~Paths() = default;
    // $XDG_DATA_HOME (or ~/.local/share) joined with the application identifier; not created here.
    virtual Result<std::filesystem::path> app_data_dir() const = 0;
    // <data folder>/logs; not created here.
    virtual Result<std::filesystem::path> app_log_dir() const = 0;
    virtual Result<std::filesystem::path> home_dir() const = 0;
    // The XDG documents folder, else ~/Documents.
    virtual Result<std::filesystem::path> document_dir() const = 0;
};

std::unique_ptr<Paths> make_xdg_paths(std::string identifier = kAppIdentifier);
// Data in <root>/data/<identifier>, home in <root>/home.
std::unique_ptr<Paths> make_fixed_paths(std::filesystem::path root, std::string identifier = kAppIdentifier);

}  // namespace quarn::platform
