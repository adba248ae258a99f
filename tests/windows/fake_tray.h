/*
 * Stands in for the tray icon in tests. create stores the id, tooltip, icon width, first menu and
 * item handler in public fields, and set_menu and set_tooltip append to menus and tooltips so a
 * test can read back every change. Setting menu_error or tooltip_error makes the matching call
 * fail with that message before anything is recorded, and rectangle returns whatever rect holds.
 */
#pragma once
// A notification-area icon that records what it is given and can be told to fail.

#include <optional>
#include <string>
#include <vector>

#include "windows/tray.h"

namespace quarn::windows {

class FakeTray final : public TrayIcon {
public:
    Result<void> create(std::string_view id, const config::IconImage& image, std::string_view tooltip,
                        const TrayMenu& menu, ItemHandler on_item) override {
        created_id = id, tooltip_text = tooltip, icon_width = image.width, menus.push_back(menu), handler = on_item;
        return {};
    }
    // True only for the id passed to create, or for one a test writes into created_id directly.
    bool exists(std::string_view id) const override { return id == created_id; }
    Result<void> set_menu(std::string_view, const TrayMenu& menu) override {
        if (menu_error) return fail(*menu_error);
        menus.push_back(menu);
        return {};
    }
    Result<void> set_tooltip(std::string_view, std::string_view text) override {
        if (tooltip_error) return fail(*tooltip_error);
        tooltip_text = text;
        tooltips.push_back(std::string(text));
        return {};
    }
    std::optional<TrayRect> rectangle(std::string_view) const override { return rect; }
    std::string created_id, tooltip_text;
    std::vector<std::string> tooltips;
    std::optional<std::string> tooltip_error, menu_error;
    std::optional<TrayRect> rect;
    std::uint32_t icon_width = 0;
    std::vector<TrayMenu> menus;
    ItemHandler handler;
};

}  // namespace quarn::windows
