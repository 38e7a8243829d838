#pragma once

#include <exception>
#include <string>

namespace moravel::tools {

// A request that media or long-video work cannot carry out. A failed job reports its
// reason alone, a whole sentence for the user.
class ToolFailure : public std::exception {
public:
    explicit ToolFailure(std::string reason) : reason_(std::move(reason)) {}

    const std::string& reason() const { return reason_; }
    const char* what() const noexcept override { return reason_.c_str(); }

    friend bool operator==(const ToolFailure& lhs, const ToolFailure& rhs) {
        return lhs.reason_ == rhs.reason_;
    }

private:
    std::string reason_;
};

}  // namespace moravel::tools
