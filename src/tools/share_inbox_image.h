#pragma once

#include <cstdint>
#include <exception>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "assistant/utf8_text.h"

// The share inbox's limits, errors and picture check, which the host's photo questions use.
namespace moravel::tools {

using assistant::splitByUTF8Limit;

struct ShareInboxLimits {
    std::int64_t maximumItems = 5;
    std::int64_t maximumTextBytes = 4'194'304;
    std::int64_t maximumFileBytes = 10'485'760;
    std::int64_t maximumTotalBytes = 20'971'520;
    std::int64_t maximumURLLength = 2048;
    std::int64_t maximumRecords = 50;
    std::int64_t maximumNameLength = 120;
    std::int64_t maximumImagePixels = 50'000'000;
    std::int64_t maximumImageDimension = 16'384;

    friend bool operator==(const ShareInboxLimits&, const ShareInboxLimits&) = default;
};

enum class ShareInboxImageFormat { jpeg, png, heic };

// "jpeg", "png", "heic"
std::string_view rawValue(ShareInboxImageFormat format);
std::optional<ShareInboxImageFormat> shareInboxImageFormat(std::string_view rawValue);
// ".jpg", ".png", ".heic"
std::string_view fileExtension(ShareInboxImageFormat format);
void to_json(nlohmann::json& json, ShareInboxImageFormat format);
void from_json(const nlohmann::json& json, ShareInboxImageFormat& format);

class ShareInboxError : public std::exception {
public:
    enum class Case {
        tooManyItems,
        itemTooLarge,
        unsupported,
        writeFailed,
        empty,
        totalTooLarge,
        inboxFull,
        unsupportedURL,
        invalidText,
        unsafePath,
        corruptRecord,
        notFound,
        containerUnavailable,
        timedOut,
    };

    static ShareInboxError tooManyItems(std::int64_t limit);
    static ShareInboxError itemTooLarge(std::string name);
    static ShareInboxError unsupported(std::string reason);
    static ShareInboxError writeFailed(std::string reason);
    // The cases without a payload.
    explicit ShareInboxError(Case which);

    Case which() const { return case_; }
    // The whole sentence for the user.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const ShareInboxError& lhs, const ShareInboxError& rhs) {
        return lhs.case_ == rhs.case_ && lhs.limit_ == rhs.limit_ && lhs.text_ == rhs.text_;
    }

private:
    ShareInboxError(Case which, std::int64_t limit, std::string text);

    Case case_;
    std::int64_t limit_ = 0;
    std::string text_;  // the name or reason of the cases that carry one
    std::string description_;
};

namespace ShareInboxImage {

struct Info {
    ShareInboxImageFormat format = ShareInboxImageFormat::jpeg;
    std::int64_t width = 0;
    std::int64_t height = 0;

    friend bool operator==(const Info&, const Info&) = default;
};

// The format by the file signature alone.
std::optional<ShareInboxImageFormat> detectFormat(std::span<const std::uint8_t> data);
// Format and pixel size from the header, without decoding; throws ShareInboxError
// `itemTooLarge` (bytes, pixels or side over the limits) or `unsupported`.
Info inspect(std::span<const std::uint8_t> data, std::string_view name, const ShareInboxLimits& limits);

}  // namespace ShareInboxImage

}  // namespace moravel::tools
