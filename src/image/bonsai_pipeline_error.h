#pragma once

#include <exception>
#include <string>

namespace moravel::image {

// The Bonsai picture pipeline's failures, each with the sentence the phone shows. The values
// travel with the error but are not part of the sentence (except the size and step numbers).
class BonsaiPipelineError : public std::exception {
public:
    enum class Code { missingFile, invalidSize, invalidSteps, unexpectedQuantization, invalidReference };

    // A folder and file ("vae/config.json"), "vae batch-norm statistics", an adapter's file name or
    // "decoded image".
    static BonsaiPipelineError missingFile(std::string what) {
        return {Code::missingFile, std::move(what), 0, 0};
    }
    static BonsaiPipelineError invalidSize(int width, int height) {
        return {Code::invalidSize, {}, width, height};
    }
    static BonsaiPipelineError invalidSteps(int steps) { return {Code::invalidSteps, {}, steps, 0}; }
    // A quantization format, or a key path + " is not a linear or embedding layer".
    static BonsaiPipelineError unexpectedQuantization(std::string what) {
        return {Code::unexpectedQuantization, std::move(what), 0, 0};
    }
    static BonsaiPipelineError invalidReference() { return {Code::invalidReference, {}, 0, 0}; }

    Code code() const { return code_; }
    const std::string& text() const { return text_; }
    // invalidSize: width, height; invalidSteps: steps, 0.
    int first() const { return first_; }
    int second() const { return second_; }

    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }
    friend bool operator==(const BonsaiPipelineError& a, const BonsaiPipelineError& b) {
        return a.code_ == b.code_ && a.text_ == b.text_ && a.first_ == b.first_ && a.second_ == b.second_;
    }

private:
    BonsaiPipelineError(Code code, std::string text, int first, int second);

    Code code_;
    std::string text_;
    int first_;
    int second_;
    std::string description_;
};

}  // namespace moravel::image
