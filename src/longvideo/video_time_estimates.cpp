/*
 * Turns measured segment times into a guess of the seconds left, and seconds into short English
 * phrases. The estimate is plain arithmetic on its arguments; the two phrase functions share one
 * rounding helper and one lower limit of 45 seconds, so they switch from "less than a minute" to
 * minutes at the same point. Nothing here keeps state, so the functions can be called in any
 * order.
 */
#include "longvideo/video_time_estimates.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace moravel::longvideo {

namespace {

constexpr double kSecondsWithoutTimings = 40;
constexpr double kOpeningFrameSeconds = 20;
constexpr std::size_t kEstimateWindow = 5;

// Whole minutes, halves away from zero. Capped so that an absurd or infinite estimate still
// converts to an integer without overflow.
std::int64_t estimateWholeMinutes(double seconds) {
    // The callers have already turned away values below 45 and NaN, so the result is at least 1;
    // infinity becomes 1e12 minutes.
    return static_cast<std::int64_t>(std::round(std::min(seconds / 60, 1e12)));
}

}  // namespace

double estimateVideoSeconds(const std::vector<double>& recentSegmentSeconds, bool openingFrameToDraw,
                            double remainingSegments) {
    double perSegment = kSecondsWithoutTimings;
    if (!recentSegmentSeconds.empty()) {
        // With seven timings the last five are averaged, with two both are, so the estimate
        // follows the current speed of the machine.
        const auto count = std::min(recentSegmentSeconds.size(), kEstimateWindow);
        double sum = 0;
        for (auto it = recentSegmentSeconds.end() - static_cast<std::ptrdiff_t>(count);
             it != recentSegmentSeconds.end(); ++it)
            sum += *it;
        perSegment = sum / static_cast<double>(count);
    }
    // The comparison is also false for NaN, which then adds nothing to the total.
    double total = remainingSegments >= 0 ? perSegment * remainingSegments : 0;
    if (openingFrameToDraw) total += kOpeningFrameSeconds;
    return total;
}

std::string videoDurationText(double seconds) {
    // Written as a negated comparison so that NaN ends here too. 45 seconds is 0.75 minutes and
    // rounds to 1, so "about 0 minutes" cannot appear.
    if (!(seconds >= 45)) return "less than a minute";
    const auto minutes = estimateWholeMinutes(seconds);
    if (minutes == 1) return "about 1 minute";
    if (minutes < 60) return "about " + std::to_string(minutes) + " minutes";
    // 3900 seconds are 65 minutes: 1 hour and a rest of 5, shown as "about 1 hour 5 min".
    const auto hours = minutes / 60;
    const auto rest = minutes % 60;
    const std::string hourPart = hours == 1 ? "1 hour" : std::to_string(hours) + " hours";
    if (rest == 0) return "about " + hourPart;
    return "about " + hourPart + " " + std::to_string(rest) + " min";
}

std::optional<std::string> longVideoNotice(double videoSeconds, double estimatedSeconds) {
    // Exactly 60 seconds still gives no notice.
    if (!(videoSeconds > 60)) return std::nullopt;
    return "This is a long video: it takes " + videoDurationText(estimatedSeconds) +
           " to make. Keep Moravel open the whole time (this Mac only lets it work while it is on "
           "screen), plug this Mac in, and expect it to get warm; work pauses by itself if it gets "
           "hot. Very long videos slowly drift away from how they started. Stop keeps what is made "
           "so far.";
}

std::string remainingTimePhrase(double seconds) {
    if (!(seconds >= 45)) return "less than a minute left";
    const auto minutes = estimateWholeMinutes(seconds);
    if (minutes <= 59) return "about " + std::to_string(minutes) + " min left";
    const auto hours = minutes / 60;
    const auto rest = minutes % 60;
    if (rest == 0) return "about " + std::to_string(hours) + " h left";
    return "about " + std::to_string(hours) + " h " + std::to_string(rest) + " min left";
}

}  // namespace moravel::longvideo
