/*
 * Resolves the application's data, log, home and documents folders, either from XDG variables and
 * user-dirs.dirs or under one fixed root for tests. In the XDG variant the log folder derives from
 * the data folder and the documents folder from home. An unset HOME therefore fails every query
 * except the data and log folders when XDG_DATA_HOME is absolute. Nothing is created on disk.
 */
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "platform/paths.h"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;

// Unset and empty variables both come back as an empty string, so callers treat them alike.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The value of XDG_DOCUMENTS_DIR in user-dirs.dirs, with $HOME expanded; empty when absent.
fs::path documents_from_user_dirs(const fs::path& home) {
    std::string config_home = env("XDG_CONFIG_HOME");
    // An empty XDG_CONFIG_HOME falls back to <home>/.config.
    fs::path file = (config_home.empty() ? home / ".config" : fs::path(config_home)) / "user-dirs.dirs";
    // A missing or unreadable file yields no lines, so the result is empty and the caller uses its
    // default.
    std::ifstream in(file);
    std::string line;
    constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
    while (std::getline(in, line)) {
        if (!line.starts_with(key)) continue;
        std::string value = line.substr(key.size());
        // Strips one pair of surrounding double quotes, e.g. "$HOME/Docs" in quotes becomes
        // $HOME/Docs.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // relative_path drops the leading slash, so "$HOME/Docs" joins to <home>/Docs instead of
        // replacing home with "/Docs".
        if (value.starts_with("$HOME")) return home / fs::path(value.substr(5)).relative_path();
        // Other absolute values are used as is; relative ones are skipped and later lines are
        // still tried, so the first usable line wins.
        if (fs::path(value).is_absolute()) return value;
    }
    return {};
}

class XdgPaths final : public Paths {
public:
    explicit XdgPaths(std::string identifier) : m_identifier(std::move(identifier)) {}

    Result<fs::path> app_data_dir() const override {
        std::string data_home = env("XDG_DATA_HOME");
        // A relative XDG_DATA_HOME is ignored and ~/.local/share is used instead.
        if (!data_home.empty() && fs::path(data_home).is_absolute()) return fs::path(data_home) / m_identifier;
        auto home = home_dir();
        // Returns the failed Result unchanged, carrying the unset-HOME error.
        if (!home) return home;
        return *home / ".local" / "share" / m_identifier;
    }

    Result<fs::path> app_log_dir() const override {
        auto data = app_data_dir();
        if (!data) return data;
        return *data / "logs";
    }

    Result<fs::path> home_dir() const override {
        std::string home = env("HOME");
        if (home.empty()) return fail("unknown path: home directory is not set");
        return fs::path(home);
    }

    Result<fs::path> document_dir() const override {
        auto home = home_dir();
        if (!home) return home;
        fs::path documents = documents_from_user_dirs(*home);
        return documents.empty() ? *home / "Documents" : documents;
    }

private:
    std::string m_identifier;
};

class FixedPaths final : public Paths {
public:
    FixedPaths(fs::path root, std::string identifier) : m_root(std::move(root)), m_identifier(std::move(identifier)) {}

    // Ignores the environment; e.g. root /tmp/t puts logs at /tmp/t/data/<identifier>/logs and
    // documents at /tmp/t/home/Documents.
    Result<fs::path> app_data_dir() const override { return m_root / "data" / m_identifier; }
    Result<fs::path> app_log_dir() const override { return m_root / "data" / m_identifier / "logs"; }
    Result<fs::path> home_dir() const override { return m_root / "home"; }
    Result<fs::path> document_dir() const override { return m_root / "home" / "Documents"; }

private:
    fs::path m_root;
    std::string m_identifier;
};

}  // namespace

std::unique_ptr<Paths> make_xdg_paths(std::string identifier) { return std::make_unique<XdgPaths>(std::move(identifier)); }

std::unique_ptr<Paths> make_fixed_paths(fs::path root, std::string identifier) {
    return std::make_unique<FixedPaths>(std::move(root), std::move(identifier));
}

}  // namespace quarn::platform
