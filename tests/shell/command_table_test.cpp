#include <gtest/gtest.h>

#include <map>
#include <set>

#include "shell/command_table.h"

namespace quarn::shell {
namespace {

TEST(CommandTable, HoldsTheFrontEndsCommandsOnce) {
    auto table = command_table();
    EXPECT_EQ(table.size(), 155u);
    std::set<std::string_view> names;
    std::map<int, int> per_subsystem;
    int sync = 0, in_dispatcher = 0;
    for (const auto& command : table) {
        EXPECT_TRUE(names.insert(command.name).second) << command.name;
        EXPECT_GE(command.name.size(), 8u) << command.name;
        EXPECT_LE(command.name.size(), 42u) << command.name;
        EXPECT_EQ(command.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos);
        ++per_subsystem[command.subsystem];
        if (command.kind == CommandKind::sync) ++sync;
        if (command.in_dispatcher) {
            ++in_dispatcher;
            EXPECT_EQ(command.kind, CommandKind::sync) << command.name;
        }
        std::set<std::string_view> keys;
        for (const auto& param : command.params) EXPECT_TRUE(keys.insert(param.key).second) << command.name;
    }
    EXPECT_EQ(sync, 86);
    EXPECT_EQ(in_dispatcher, 4);
    EXPECT_EQ(per_subsystem, (std::map<int, int>{{1, 8}, {2, 13}, {3, 2}, {4, 23}, {5, 21}, {6, 14}, {7, 18},
                                                 {8, 7}, {9, 15}, {10, 25}, {11, 9}}));
}

TEST(CommandTable, FindsExactNamesOnly) {
    ASSERT_NE(find_command("get_app_info"), nullptr);
    EXPECT_EQ(find_command("get_app_info")->kind, CommandKind::sync);
    EXPECT_EQ(find_command("live_translation_start")->kind, CommandKind::async);
    EXPECT_EQ(find_command("Get_app_info"), nullptr);
    EXPECT_EQ(find_command("get_app_infos"), nullptr);
}

TEST(CommandTable, OnlyTheImageCommandTakesTheRawRequest) {
    for (const auto& command : command_table()) {
        bool raw = false;
        for (const auto& param : command.params) raw = raw || param.kind == ParamKind::raw_request;
        EXPECT_EQ(raw, command.name == "inspiration_stage_image") << command.name;
    }
}

}  // namespace
}  // namespace quarn::shell
