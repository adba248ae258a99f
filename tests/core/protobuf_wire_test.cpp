/*
 * Runs check_protobuf_wire over a table of raw messages, each either accepted or rejected with an
 * exact error text. bytes() builds each row's message, and the loop passes the nested field list
 * {1} only when field_1_nested is set. This lets the rows show that a length-delimited field is
 * checked as a message only when it is named, and only one level down. A worked case is the "field
 * 2^29" row: its tag varint 80 80 80 80 10 is 2^32, and shifting away the three wire-type bits
 * leaves 536870912.
 */
#include <gtest/gtest.h>

#include "core/protobuf_wire.h"

namespace quarn::core {
namespace {

// Each int is narrowed to char, so values from 0x80 to 0xFF become those raw bytes whatever the
// signedness of char.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) out.push_back(static_cast<char>(value));
    return out;
}

TEST(ProtobufWire, NamesWhatBrokeAndLooksIntoTheNamedFieldsOnly) {
    struct Case {
        std::string name;
        std::string message;
        bool field_1_nested;
        // Rows that write {} for field_1_nested value-initialise it to false.
        std::string error;  // empty: accepted
    } cases[] = {
        {"empty", "", false, ""},
        {"every usable wire type", bytes({0x08, 0x01, 0x11, 1, 2, 3, 4, 5, 6, 7, 8, 0x1A, 0x01, 0x00, 0x25, 1, 2, 3, 4}), false, ""},
        {"a ten-byte varint", bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), false, ""},
        {"an eleven-byte varint", bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), {},
         "protobuf varint too long"},
        {"ends inside a varint", bytes({0x08, 0x80}), false, "truncated protobuf varint"},
        {"a length past the end", bytes({0x0A, 0x02, 0x00}), false, "truncated protobuf field"},
        {"a length near 2^64", bytes({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), {},
         "truncated protobuf field"},
        {"fixed64 cut short", bytes({0x09, 1}), false, "truncated protobuf field"},
        {"group", bytes({0x0B}), false, "unsupported protobuf wire type 3"},
        {"wire type 6", bytes({0x0E}), false, "unsupported protobuf wire type 6"},
        {"field 0", bytes({0x00, 0x00}), false, "invalid protobuf field number 0"},
        {"field 2^29", bytes({0x80, 0x80, 0x80, 0x80, 0x10, 0x00}), false, "invalid protobuf field number 536870912"},
        {"a broken message in a field not named", bytes({0x0A, 0x01, 0x0B}), false, ""},
        {"a broken message in a named field", bytes({0x0A, 0x01, 0x0B}), true, "unsupported protobuf wire type 3"},
        {"only one level down", bytes({0x0A, 0x03, 0x0A, 0x01, 0x0B}), true, ""},
    };
    for (const auto& c : cases) {
        // Tag byte 0x0A is field 1 with wire type 2, so the "named field" rows make the checker
        // parse the one byte 0x0B inside it, which is field 1 as a group.
        auto checked = c.field_1_nested ? check_protobuf_wire(c.message, {1}) : check_protobuf_wire(c.message);
        if (c.error.empty())
            EXPECT_TRUE(checked) << c.name << ": " << checked.error();
        else
            EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.name;
    }
}

}  // namespace
}  // namespace quarn::core
