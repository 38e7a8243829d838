#pragma once

#include <exception>
#include <string>

namespace moravel::video {

// The LTX-Video models' failures. They carry no sentence of their own: a caller that shows one
// gives the generic description.
class LTXVideoError : public std::exception {
public:
    enum class Case { missingWeight, invalidRequest };

    // The key as the model reads it ("patchify_proj.bias", "vae.decoder.conv_in.conv.bias").
    static LTXVideoError missingWeight(std::string key) { return {Case::missingWeight, std::move(key)}; }
    // A short text naming the rejected part of a request ("decode noise shape").
    static LTXVideoError invalidRequest(std::string text) { return {Case::invalidRequest, std::move(text)}; }

    Case kind() const { return kind_; }
    const std::string& text() const { return text_; }

    // The generic sentence, the same for every case.
    static const std::string& description();
    // The generic sentence with the case and its text, for logs.
    const char* what() const noexcept override { return what_.c_str(); }

    friend bool operator==(const LTXVideoError& a, const LTXVideoError& b) {
        return a.kind_ == b.kind_ && a.text_ == b.text_;
    }

private:
    LTXVideoError(Case kind, std::string text);

    Case kind_;
    std::string text_;
    std::string what_;
};

}  // namespace moravel::video
