#pragma once

#include <exception>
#include <string>

namespace moravel::lance {

// The Lance engine's failures. The description is the case's fixed words, the text and a full
// stop: "Missing model file vit.safetensors.".
class LanceError : public std::exception {
public:
    enum class Kind { missingFile, badWeights, unsupported };

    // A file name.
    static LanceError missingFile(std::string text) { return {Kind::missingFile, std::move(text)}; }
    // What is wrong with a model, tokenizer or reference file.
    static LanceError badWeights(std::string text) { return {Kind::badWeights, std::move(text)}; }
    // What a request or picture cannot be.
    static LanceError unsupported(std::string text) { return {Kind::unsupported, std::move(text)}; }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const LanceError& a, const LanceError& b) {
        return a.kind_ == b.kind_ && a.text_ == b.text_;
    }

private:
    LanceError(Kind kind, std::string text);

    Kind kind_;
    std::string text_;
    std::string description_;
};

}  // namespace moravel::lance
