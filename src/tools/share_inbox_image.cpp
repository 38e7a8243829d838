/*
 * Checks a shared picture before it is taken into the inbox and words the errors of the share
 * inbox. inspect does the checking: byte count first, then format, then pixel size, and it either
 * returns the format with its dimensions or throws a ShareInboxError. The error builds its full
 * message on construction from a case, a limit and a text. The remaining functions convert the
 * picture format to and from its raw text, JSON, file extension and the platform codec's own
 * enumeration.
 */
#include "tools/share_inbox_image.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "platform/picture_codec.h"

namespace moravel::tools {

namespace {

std::string quotedName(std::string_view name) {
    return "\u201C" + std::string(name) + "\u201D";
}

// Only some cases use the extra values: tooManyItems reads limit, while itemTooLarge, unsupported
// and writeFailed read text. The others have fixed sentences and ignore both.
std::string describe(ShareInboxError::Case which, std::int64_t limit, const std::string& text) {
    using Case = ShareInboxError::Case;
    switch (which) {
        case Case::tooManyItems:
            return "Share at most " + std::to_string(limit) + " items at once.";
        case Case::itemTooLarge:
            return quotedName(text) + " is too large to save to Moravel.";
        // text opens the sentence here, so it has to be a phrase that runs on into "can't be
        // saved". That is why inspect passes reasons ending in "and": "“a.gif” is not a JPEG, PNG
        // or HEIC image and can't be saved."
        case Case::unsupported:
            return text +
                   " can't be saved. Moravel accepts text, web links, text files, PDFs and JPEG, PNG or HEIC "
                   "images.";
        case Case::writeFailed:
            return "Could not save to the Moravel inbox: " + text;
        case Case::empty:
            return "Nothing to save. Share text, a web link, a text file, a PDF or an image.";
        case Case::totalTooLarge:
            return "The shared items are too large together.";
        case Case::inboxFull:
            return "The Moravel inbox is full. Delete items in Moravel first.";
        case Case::unsupportedURL:
            return "Only http and https web links can be saved.";
        case Case::invalidText:
            return "The shared text is not readable UTF-8 text.";
        case Case::unsafePath:
            return "The inbox contains an unsafe file location and it was refused.";
        case Case::corruptRecord:
            return "The inbox item is damaged.";
        case Case::notFound:
            return "The inbox item no longer exists.";
        case Case::containerUnavailable:
            return "The shared Moravel storage is unavailable.";
        case Case::timedOut:
            return "The shared item did not finish loading. Nothing was saved.";
    }
    return {};
}

ShareInboxImageFormat fromPlatform(platform::PictureFormat format) {
    switch (format) {
        case platform::PictureFormat::jpeg:
            return ShareInboxImageFormat::jpeg;
        case platform::PictureFormat::png:
            return ShareInboxImageFormat::png;
        case platform::PictureFormat::heic:
            return ShareInboxImageFormat::heic;
    }
    // Reached only for a value outside the three named formats.
    return ShareInboxImageFormat::jpeg;
}

}  // namespace

std::string_view rawValue(ShareInboxImageFormat format) {
    switch (format) {
        case ShareInboxImageFormat::jpeg:
            return "jpeg";
        case ShareInboxImageFormat::png:
            return "png";
        case ShareInboxImageFormat::heic:
            return "heic";
    }
    return {};
}

std::optional<ShareInboxImageFormat> shareInboxImageFormat(std::string_view raw) {
    for (auto format :
         {ShareInboxImageFormat::jpeg, ShareInboxImageFormat::png, ShareInboxImageFormat::heic}) {
        if (rawValue(format) == raw) return format;
    }
    return std::nullopt;
}

// Kept apart from rawValue because the two differ: jpeg has the raw text "jpeg" but the extension
// ".jpg". The dot is part of the result.
std::string_view fileExtension(ShareInboxImageFormat format) {
    return format == ShareInboxImageFormat::jpeg  ? ".jpg"
           : format == ShareInboxImageFormat::png ? ".png"
                                                  : ".heic";
}

void to_json(nlohmann::json& json, ShareInboxImageFormat format) {
    json = std::string(rawValue(format));
}

void from_json(const nlohmann::json& json, ShareInboxImageFormat& format) {
    // get_ptr gives null when the JSON value is not a string, so a wrong type and an unknown text
    // end in the same type_error. format is written only on success.
    const auto* raw = json.get_ptr<const std::string*>();
    const auto read = raw ? shareInboxImageFormat(*raw) : std::nullopt;
    if (!read) throw nlohmann::json::type_error::create(302, "not a picture format", &json);
    format = *read;
}

// The description is made from the members, not the parameters, because text has already been
// moved from. Members are initialised in the order of their declaration, so description_ has to be
// declared after the other three.
ShareInboxError::ShareInboxError(Case which, std::int64_t limit, std::string text)
    : case_(which), limit_(limit), text_(std::move(text)), description_(describe(case_, limit_, text_)) {}

ShareInboxError::ShareInboxError(Case which) : ShareInboxError(which, 0, {}) {}

ShareInboxError ShareInboxError::tooManyItems(std::int64_t limit) {
    return {Case::tooManyItems, limit, {}};
}
ShareInboxError ShareInboxError::itemTooLarge(std::string name) {
    return {Case::itemTooLarge, 0, std::move(name)};
}
ShareInboxError ShareInboxError::unsupported(std::string reason) {
    return {Case::unsupported, 0, std::move(reason)};
}
ShareInboxError ShareInboxError::writeFailed(std::string reason) {
    return {Case::writeFailed, 0, std::move(reason)};
}

namespace ShareInboxImage {

std::optional<ShareInboxImageFormat> detectFormat(std::span<const std::uint8_t> data) {
    const auto format = platform::detectPictureFormat(data);
    return format ? std::optional(fromPlatform(*format)) : std::nullopt;
}

Info inspect(std::span<const std::uint8_t> data, std::string_view name, const ShareInboxLimits& limits) {
    // A negative limit is tested first because the cast would turn it into a huge unsigned number
    // that lets every size through. Doing this before any call to the codec keeps oversized data
    // from being parsed at all.
    if (limits.maximumFileBytes < 0 || data.size() > static_cast<std::uint64_t>(limits.maximumFileBytes)) {
        throw ShareInboxError::itemTooLarge(std::string(name));
    }
    const auto format = detectFormat(data);
    if (!format) throw ShareInboxError::unsupported(quotedName(name) + " is not a JPEG, PNG or HEIC image and");
    const auto size = platform::readPictureSize(data);
    // A recognised format with an unreadable or non-positive size counts as damaged. The test also
    // guarantees a non-zero height for the division below.
    if (!size || size->width <= 0 || size->height <= 0) {
        throw ShareInboxError::unsupported(quotedName(name) + " is a damaged image and");
    }
    // Tests by division whether width * height would exceed 64 bits, since signed overflow is
    // undefined. The result is checked first in the next condition, so the product is computed
    // only when it fits.
    const bool overflows = size->width > std::numeric_limits<std::int64_t>::max() / size->height;
    // Pixel count and longest side are separate limits: a 100000 x 1 strip has few pixels but may
    // still be too long. Values equal to a limit pass.
    if (overflows || size->width * size->height > limits.maximumImagePixels ||
        std::max(size->width, size->height) > limits.maximumImageDimension) {
        throw ShareInboxError::itemTooLarge(std::string(name));
    }
    return {*format, size->width, size->height};
}

}  // namespace ShareInboxImage

}  // namespace moravel::tools
