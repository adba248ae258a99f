// The one capability of the application, resolved against the permission catalogue into the
// tables that the access check reads: every granted permission gives each command it allows a
// grant for the application's own pages in the five windows.

#include <fmt/format.h>

#include "config/config.h"
#include "config/build_settings.h"
#include "core/thread.h"

namespace quarn::config {
namespace {

// "<entry>:<permission or set>", optionally with a scope of the reference's own.
struct PermissionRef {
    std::string_view entry;
    std::string_view name;
    std::optional<nlohmann::json> scope_url;
};

std::vector<PermissionRef> capability() {
    return {
        {"core", "default", {}},
        {"core:event", "default", {}},
        {"core:window", "allow-close", {}},
        {"core:window", "allow-hide", {}},
        {"core:window", "allow-minimize", {}},
        {"core:window", "allow-set-theme", {}},
        {"core:window", "allow-set-title", {}},
        {"core:window", "allow-start-dragging", {}},
        {"core:window", "allow-toggle-maximize", {}},
        {"dialog", "default", {}},
        {"log", "allow-log", {}},
        {"opener", "default", {}},
        // The maker's own pages may be opened from any of the windows.
        {"opener", "allow-open-url", nlohmann::json{{"url", fmt::format("https://{}/*", kWebsiteHost)}}},
        {"opener", "allow-reveal-item-in-dir", {}},
        {"process", "allow-restart", {}},
        {"updater", "default", {}},
    };
}

// "core:window" -> "window"; plug-ins outside the core keep their name.
std::string plugin_name(std::string_view entry) {
    constexpr std::string_view core_prefix = "core:";
    if (entry.starts_with(core_prefix)) entry.remove_prefix(core_prefix.size());
    return std::string(entry);
}

class Resolver {
public:
    Resolver(const PermissionCatalogue& catalogue, AccessRules& rules) : m_catalogue(catalogue), m_rules(rules) {}

    void grant(const PermissionRef& ref) {
        std::optional<std::uint64_t> scope_id;
        if (ref.scope_url) {
            scope_id = m_next_scope_id++;
            m_rules.command_scopes[*scope_id].allowed.push_back(*ref.scope_url);
        }
        grant_named(ref.entry, ref.name, scope_id);
    }

private:
    const PluginPermissions& entry(std::string_view identifier) const {
        auto it = m_catalogue.find(std::string(identifier));
        if (it == m_catalogue.end()) core::panic(fmt::format("capability names unknown entry {}", identifier));
        return it->second;
    }

    void grant_named(std::string_view entry_id, std::string_view name, std::optional<std::uint64_t> scope_id) {
        const auto& permissions = entry(entry_id);
        if (name == "default") {
            for (const auto& member : permissions.default_set->members) grant_member(entry_id, member, scope_id);
            return;
        }
        auto it = permissions.permissions.find(std::string(name));
        if (it == permissions.permissions.end())
            core::panic(fmt::format("capability names unknown permission {}:{}", entry_id, name));
        grant_permission(entry_id, it->second, scope_id);
    }

    // A member is a permission of the same entry or "<entry>:<set>" of another one.
    void grant_member(std::string_view entry_id, std::string_view member, std::optional<std::uint64_t> scope_id) {
        auto colon = member.rfind(':');
        if (colon == std::string_view::npos) return grant_named(entry_id, member, scope_id);
        grant_named(member.substr(0, colon), member.substr(colon + 1), scope_id);
    }

    void grant_permission(std::string_view entry_id, const PermissionDef& def, std::optional<std::uint64_t> scope_id) {
        auto plugin = plugin_name(entry_id);
        // Scope values of a permission that names no command bound every call of its plug-in.
        if (def.allowed_commands.empty() && def.allowed_scope) {
            auto& global = m_rules.global_scopes[plugin].allowed;
            global.insert(global.end(), def.allowed_scope->begin(), def.allowed_scope->end());
        }
        for (const auto& command : def.allowed_commands) {
            CommandGrant grant;
            grant.scope_id = scope_id;
            grant.window_patterns.assign(kGrantedWindowLabels.begin(), kGrantedWindowLabels.end());
            m_rules.allowed_commands[fmt::format("plugin:{}|{}", plugin, command)].push_back(std::move(grant));
        }
    }

    const PermissionCatalogue& m_catalogue;
    AccessRules& m_rules;
    std::uint64_t m_next_scope_id = 1;
};

AccessAuthority build_access_authority() {
    AccessAuthority authority;
    authority.catalogue = permission_catalogue();
    Resolver resolver(authority.catalogue, authority.rules);
    for (const auto& ref : capability()) resolver.grant(ref);
    authority.rules.own_commands_checked = false;
    return authority;
}

}  // namespace

const AccessAuthority& access_authority() {
    static const AccessAuthority authority = build_access_authority();
    return authority;
}

}  // namespace quarn::config
