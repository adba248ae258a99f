// The decision taken before any command a page calls: which grants fit the caller, and whether
// the call may run at all.

#include <fnmatch.h>

#include <algorithm>

#include <fmt/format.h>

#include "config/config.h"

namespace quarn::config {
namespace {

bool matches_any(const std::vector<std::string>& patterns, std::string_view label) {
    std::string subject(label);
    return std::ranges::any_of(patterns, [&](const std::string& pattern) {
        return fnmatch(pattern.c_str(), subject.c_str(), 0) == 0;
    });
}

// Remote grants would need URL-pattern matching against the page; no rule is remote, so a
// remote grant fits nothing rather than everything.
bool fits(const CommandGrant& grant, const CallOrigin& origin) {
    if (grant.context != ExecutionContext::local || !origin.local_page) return false;
    return matches_any(grant.webview_patterns, origin.webview_label) ||
           matches_any(grant.window_patterns, origin.window_label);
}

std::vector<const CommandGrant*> fitting(const std::map<std::string, std::vector<CommandGrant>>& table,
                                         std::string_view key, const CallOrigin& origin) {
    std::vector<const CommandGrant*> result;
    auto it = table.find(std::string(key));
    if (it == table.end()) return result;
    for (const auto& grant : it->second)
        if (fits(grant, origin)) result.push_back(&grant);
    return result;
}

}  // namespace

std::vector<const CommandGrant*> lookup_command_access(std::string_view command_key, const CallOrigin& origin) {
    const auto& rules = access_authority().rules;
    if (!fitting(rules.denied_commands, command_key, origin).empty()) return {};
    return fitting(rules.allowed_commands, command_key, origin);
}

Result<void> check_command_access(std::string_view window_label, bool local_page, std::string_view command_key) {
    bool plugin_command = command_key.starts_with("plugin:");
    bool checked = plugin_command || !local_page || access_authority().rules.own_commands_checked;
    if (!checked || command_key == kChannelFetchCommandKey) return {};
    CallOrigin origin{.window_label = window_label, .webview_label = window_label, .local_page = local_page};
    if (lookup_command_access(command_key, origin).empty())
        return fail(fmt::format("Command {} not allowed by ACL", command_key));
    return {};
}

}  // namespace quarn::config
