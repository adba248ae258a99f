#pragma once
// Behind json::Document: each value of a parsed text with its place, members in the text's order.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quarn::json::detail {

struct Node {
    struct Key {
        std::string text;
        std::size_t end = 0;    // one past the closing quote
        std::size_t colon = 0;  // the colon after it
    };

    Json value;  // a scalar; an empty array or object stands for a container
    std::size_t start = 0;
    std::size_t end = 0;  // one past the last byte
    std::vector<Node> items;  // elements, or member values
    std::vector<Key> keys;    // an object's keys, one per item
};

struct Parsed {
    Node root;
    std::vector<std::size_t> line_starts;  // the offset after each line feed
};

// " at line L column C" for the byte offset where reading stopped: lines count from 1, the column
// counts the bytes before the offset on its line.
std::string position_text(const std::vector<std::size_t>& line_starts, std::size_t offset);
std::vector<std::size_t> line_starts_of(std::string_view text);

}  // namespace quarn::json::detail
