#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace moravel::llm {

// Decodes model output bytes into whole UTF-8 characters across token pieces.
struct UTF8StreamDecoder {
    class StreamError : public std::exception {
    public:
        enum class Code { invalidUTF8, incompleteUTF8 };
        explicit StreamError(Code code) : code_(code) {}
        Code code() const { return code_; }
        static const char* description() { return "The reply contained unreadable text."; }
        const char* what() const noexcept override { return description(); }

    private:
        Code code_;
    };

    int pending = 0;            // continuation bytes still expected
    std::uint32_t scalar = 0;   // value built so far
    std::uint32_t minimum = 0;  // smallest value allowed for this length (no overlong forms)

    // Appends the characters the bytes complete to `out` (validated, so they can be passed
    // on as they are); a split character waits for the next call. Throws invalidUTF8.
    void decode(std::string_view bytes, std::string& out);

    bool isIdle() const { return pending == 0; }
};

}  // namespace moravel::llm
