#pragma once

#include <exception>
#include <string>

namespace moravel::media {

// A request that the media work cannot carry out; its reason is one whole sentence for the
// user, and the runner reports it as the job's error.
class ToolFailure : public std::exception {
public:
    explicit ToolFailure(std::string reason) : reason_(std::move(reason)) {}

    const std::string& reason() const { return reason_; }
    const char* what() const noexcept override { return reason_.c_str(); }

private:
    std::string reason_;
};

// What a failure says, for the log and the job's error.
inline std::string failureText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace moravel::media
