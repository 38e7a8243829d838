#pragma once

// Time estimates of a long video and the sentences that show them.

#include <optional>
#include <string>
#include <vector>

namespace moravel::longvideo {

// Seconds still needed: the mean of the last five recent segment times (40 s with none) per
// remaining segment (a negative count adds nothing), plus 20 s for an opening frame to draw.
double estimateVideoSeconds(const std::vector<double>& recentSegmentSeconds, bool openingFrameToDraw,
                            double remainingSegments);

// "less than a minute", "about 3 minutes", "about 1 hour 5 min", …
std::string videoDurationText(double seconds);

// The warning shown before a video longer than a minute; none for shorter ones.
std::optional<std::string> longVideoNotice(double videoSeconds, double estimatedSeconds);

// "less than a minute left", "about 12 min left", "about 1 h 30 min left", …
std::string remainingTimePhrase(double seconds);

}  // namespace moravel::longvideo
