// Bad arguments of the bound command families through `quarn invoke`: the decoder's exact texts.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/quarn_process.h"

namespace quarn::app {
namespace {

using testing::last_line;
using testing::QuarnProcess;

TEST(QuarnInvokeArguments, EachFamilyRejectsBadArgumentsWithTheDecodersText) {
    struct Row {
        std::string command;
        std::string args;
        std::string error;
    };
    // Each row holds a command, its JSON arguments and the exact error; the rows cover a missing
    // key, wrong types, negative values for unsigned fields, a nested record's missing field, an
    // array given for a struct, and a call that decodes but then fails at run time.
    const std::vector<Row> rows = {
        {"todo_save", "{}", "command todo_save missing required key todo"},
        {"todo_delete", R"({"id":5})", "invalid args `id` for command `todo_delete`: invalid type: integer `5`, expected a string"},
        {"todo_add_to_calendar",
         R"({"todoId":"t","title":"a","startAt":"s","endAt":"e"})",
         "command todo_add_to_calendar missing required key confirmed"},
        {"todo_add_to_calendar",
         R"({"todoId":"t","title":"a","startAt":"s","endAt":"e","confirmed":true})",
         "System calendar integration is only available on macOS"},
        {"storage_clear", R"({"category":null})",
         "invalid args `category` for command `storage_clear`: invalid type: null, expected a string"},
        {"storage_reveal", R"({"category":"music"})", "Unknown storage category: music"},
        {"diagnostics_read_logs", R"({"maxBytes":-1})",
         "invalid args `maxBytes` for command `diagnostics_read_logs`: invalid value: integer `-1`, expected u64"},
        {"diagnostics_prepare_report", R"({"markdown":"x","attachments":"a.png","includeLogs":true})",
         "invalid args `attachments` for command `diagnostics_prepare_report`: invalid type: string \"a.png\", "
         "expected a sequence"},
        {"meeting_detector_set_config", R"({"config":{}})",
         "invalid args `config` for command `meeting_detector_set_config`: missing field `enabled`"},
        {"meeting_detector_set_config", R"({"config":{"enabled":"yes"}})",
         "invalid args `config` for command `meeting_detector_set_config`: invalid type: string \"yes\", expected a boolean"},
        {"meeting_detector_set_config", R"({"config":{"enabled":true,"endGraceSecs":-5}})",
         "invalid args `config` for command `meeting_detector_set_config`: invalid value: integer `-5`, expected u64"},
        {"meeting_detector_set_config", R"({"config":{"enabled":true,"apps":[{"id":"zoom"}]}})",
         "invalid args `config` for command `meeting_detector_set_config`: missing field `name`"},
        {"meeting_detector_set_config", R"({"config":[]})",
         "invalid args `config` for command `meeting_detector_set_config`: invalid length 0, expected struct "
         "DetectorConfig with 4 elements"},
    };
    // A fresh process per row keeps anything stored by one row from affecting the next.
    for (const auto& row : rows) {
        QuarnProcess quarn;
        auto done = quarn.run({"invoke", row.command, row.args});
        // Exit code 1 marks a call whose arguments were read but failed; the command-line errors
        // in the other tests exit with 2.
        EXPECT_EQ(done.exit_code, 1) << row.command << " " << row.args;
        EXPECT_EQ(done.out, "") << row.command;
        // The last stderr line holds the error as a JSON string, so the expected text is encoded
        // with nlohmann before comparing.
        EXPECT_EQ(last_line(done.err), nlohmann::json(row.error).dump()) << done.err;
    }
}

// Deep nesting once overflowed the stack while the to-do was written, and a small argument nested a
// few thousand levels became a file of hundreds of megabytes: it is refused before any command runs.
TEST(QuarnInvokeArguments, NestingPastTheLimitIsRefusedAndNothingIsStored) {
    QuarnProcess quarn;
    // 129 levels is just past the limit; 3000 and 60000 must be refused the same way, at the same
    // column.
    for (std::size_t levels : {129u, 3'000u, 60'000u}) {
        const std::string args = R"({"todo":{"id":"deep","x":)" + std::string(levels, '[') + std::string(levels, ']') + "}}";
        auto done = quarn.run({"invoke", "todo_save", args});
        EXPECT_EQ(done.exit_code, 2) << levels;
        // The to-do object and the argument object are two levels; the 127th bracket is one too many.
        EXPECT_EQ(last_line(done.err),
                  "quarn invoke: the arguments are not valid JSON: recursion limit exceeded at line 1 column 152")
            << levels;
    }
    // An empty to-do list confirms that none of the three attempts stored anything.
    EXPECT_EQ(testing::invoke(quarn, "todo_list", nlohmann::json::object()), nlohmann::json::array());
}

}  // namespace
}  // namespace quarn::app
