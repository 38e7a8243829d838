/*
 * Builds the message text of storage errors and writes byte counts as short decimal sizes. Both
 * constructors run describe once, so the sentence is fixed when the error is created and later
 * reads only return the stored string. describe in turn calls formatFileSize for the two errors
 * that carry sizes, which is why rounding and unit choice show up directly in what the user reads.
 */
#include "models/model_storage_error.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace moravel::models {
namespace {

std::string describe(ModelStorageError::Code code, const std::string& reason, std::int64_t first,
                     std::int64_t second) {
    using Code = ModelStorageError::Code;
    switch (code) {
        case Code::unreadableSource:
            return "The file could not be read: " + reason;
        case Code::sizeMismatch:
            return "Wrong file size (" + formatFileSize(first) + "; expected " + formatFileSize(second) +
                   "). It was not installed.";
        case Code::insufficientDisk:
            // The needed amount arrives second but is named first: available 1500000 and required
            // 7000000000 read "7 GB needed, 1.5 MB available".
            return "Not enough free storage: " + formatFileSize(second) + " needed, " +
                   formatFileSize(first) + " available.";
        case Code::network:
            return "Download failed: " + reason;
        case Code::httpStatus:
            return "Download failed: server returned HTTP " + std::to_string(first) + ".";
        case Code::installFailed:
            return "Installation failed: " + reason;
        case Code::missingSource:
            return "The selected file could not be found.";
        case Code::checksumMismatch:
            return "The file failed its check (it is damaged or not the expected file) and was not "
                   "installed.";
        case Code::busy:
            return "Another download or install is in progress.";
        case Code::cancelled:
            return "The download or install was cancelled.";
        case Code::notDownloadable:
            return "This one has no download; import its file from Files.";
        case Code::packUnavailable:
            return "This one can't be downloaded right now. Check your connection and try again.";
        case Code::stalled:
            return "The download stopped moving. Check your connection and try again.";
        case Code::notOnSecondSource:
            return "Source 2 doesn't have this file yet.";
    }
    // The switch has no default, so a compiler that checks enum switches can point out an
    // unhandled code. A value outside the enumerators gets an empty sentence.
    return {};
}

}  // namespace

std::string formatFileSize(std::int64_t bytes) {
    if (bytes == 0) return "Zero KB";
    const bool negative = bytes < 0;
    // Magnitude as unsigned so that the most negative value has one too.
    const std::uint64_t magnitude =
        negative ? static_cast<std::uint64_t>(-(bytes + 1)) + 1 : static_cast<std::uint64_t>(bytes);
    // The sign is kept apart so that scaling and rounding see only the magnitude: -1500 becomes
    // "-2 KB".
    const std::string sign = negative ? "-" : "";
    if (magnitude < 1000) return sign + std::to_string(magnitude) + (magnitude == 1 ? " byte" : " bytes");

    // KB shows whole numbers, MB one fraction digit, larger units two; trailing zeros go.
    static constexpr std::array<const char*, 6> kUnits{"KB", "MB", "GB", "TB", "PB", "EB"};
    static constexpr std::array<int, 6> kDigits{0, 1, 2, 2, 2, 2};
    double value = static_cast<double>(magnitude) / 1000.0;
    std::size_t unit = 0;
    // Rounding comes before the unit is chosen, so a value that rounds up to 1000 moves on: 999950
    // bytes is 999.95 KB, rounds to 1000, and ends as "1 MB". EB is the last unit and ends the
    // loop in any case.
    for (;;) {
        const double scale = std::pow(10.0, kDigits[unit]);
        const double rounded = std::round(value * scale) / scale;
        if (rounded < 1000.0 || unit + 1 == kUnits.size()) {
            value = rounded;
            break;
        }
        value /= 1000.0;
        ++unit;
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", kDigits[unit], value);
    std::string number = buffer;
    // Only a number with a point may lose zeros; without this test "530" would shrink to "53".
    if (number.find('.') != std::string::npos) {
        while (number.back() == '0') number.pop_back();
        if (number.back() == '.') number.pop_back();
    }
    return sign + number + " " + kUnits[unit];
}

// The sentence is built from reason_, because the parameter has already been moved from.
ModelStorageError::ModelStorageError(Code code, std::string reason)
    : code_(code), reason_(std::move(reason)), description_(describe(code_, reason_, 0, 0)) {}

ModelStorageError::ModelStorageError(Code code, std::int64_t first, std::int64_t second)
    : code_(code), first_(first), second_(second), description_(describe(code_, reason_, first_, second_)) {}

}  // namespace moravel::models
