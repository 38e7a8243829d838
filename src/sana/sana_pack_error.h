#pragma once

#include <exception>
#include <string>

namespace moravel::sana {

// The SANA-Sprint engine's failures; the description is what the phone is shown.
class SanaPackError : public std::exception {
public:
    enum class Code { missingFile, unexpected };

    // A path relative to the pack root ("vae/decoder.safetensors") or a file name.
    static SanaPackError missingFile(std::string path) { return {Code::missingFile, std::move(path)}; }
    static SanaPackError unexpected(std::string text) { return {Code::unexpected, std::move(text)}; }

    Code code() const { return code_; }
    const std::string& text() const { return text_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }
    friend bool operator==(const SanaPackError& a, const SanaPackError& b) {
        return a.code_ == b.code_ && a.text_ == b.text_;
    }

private:
    SanaPackError(Code code, std::string text)
        : code_(code),
          text_(std::move(text)),
          description_(code_ == Code::missingFile ? "missing " + text_ : text_) {}

    Code code_;
    std::string text_;
    std::string description_;
};

}  // namespace moravel::sana
