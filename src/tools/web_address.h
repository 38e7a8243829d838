#pragma once

#include <optional>
#include <string>

namespace moravel::tools {

// A web address as the tools carry it: its text, and the address it is relative to when
// there is one. Two addresses are equal when both parts are.
struct URL {
    std::string text;
    std::optional<std::string> base;

    friend bool operator==(const URL&, const URL&) = default;
};

}  // namespace moravel::tools
