#pragma once

#include <exception>
#include <string>

namespace moravel::lance {

// The Lance engine's error: a case and the text it carries; the description is the case's fixed
// words, the text and a full stop.
class LanceError : public std::exception {
public:
    enum class Code { missingFile, badWeights, unsupported };

    static LanceError missingFile(std::string name) { return {Code::missingFile, std::move(name)}; }
    static LanceError badWeights(std::string what) { return {Code::badWeights, std::move(what)}; }
    static LanceError unsupported(std::string what) { return {Code::unsupported, std::move(what)}; }

    Code code() const { return code_; }
    const std::string& text() const { return text_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const LanceError& a, const LanceError& b) {
        return a.code_ == b.code_ && a.text_ == b.text_;
    }

private:
    LanceError(Code code, std::string text);

    Code code_;
    std::string text_;
    std::string description_;
};

}  // namespace moravel::lance
