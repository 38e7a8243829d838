#pragma once

// The record that sums up a finished long video: size, time, memory, resume point and the
// quality figures of the colour seams.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "videobase/video_job_state.h"

namespace moravel::longvideo {

// The figures of one segment report of the job that reach the generation report.
struct VideoReportSegment {
    // The memory snapshot taken after the segment.
    struct Memory {
        std::optional<std::uint64_t> footprintBytes;
        std::optional<std::uint64_t> availableBytes;
        std::int64_t mlxCacheBytes = 0;
        friend bool operator==(const Memory&, const Memory&) = default;
    };

    std::int64_t segment = 0;  // index in the job
    double seconds = 0;
    std::int64_t peakMLXBytes = 0;
    std::optional<Memory> after;
    std::vector<double> stepSeconds;
    double textEncoderSeconds = 0;
    double transformerLoadSeconds = 0;
    double decodeSeconds = 0;
    double interpolationSeconds = 0;
    double writeSeconds = 0;
    double seamDelta = 0;
    double withinDelta = 0;
    std::vector<float> mean;  // colour mean of the segment; used only with three values

    friend bool operator==(const VideoReportSegment&, const VideoReportSegment&) = default;
};

// What the run recorded, read under its lock.
struct VideoReportRun {
    bool hasPicture = false;  // the video starts from the phone's picture
    double drawSeconds = 0;
    std::int64_t drawPeakBytes = 0;
    double guideSeconds = 0;
    std::set<std::int64_t> usedGuides;
    std::int64_t resumedAtSegment = 0;
    std::int64_t resumedAtStep = 0;
    std::vector<VideoReportSegment> reports;  // this run's segments, in order
};

// What only the caller knows.
struct VideoReportCallerFigures {
    std::int64_t frames = 0;  // of the saved video
    std::uint32_t seed = 0;
    bool extended = false;
    bool resumedFromDisk = false;
    bool stopped = false;
    std::int64_t holds = 0;
    double seconds = 0;
    double assembleSeconds = 0;
    std::int64_t thermalPauses = 0;
    std::optional<std::string> warning;
};

struct VideoGenerationReport {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t frames = 0;
    std::uint32_t seed = 0;
    bool drewFirstFrame = false;
    bool extended = false;
    bool resumedFromDisk = false;
    std::int64_t segments = 0;
    std::int64_t totalSegments = 0;
    std::int64_t targetSegments = 0;
    bool stopped = false;
    double seconds = 0;
    double drawSeconds = 0;
    std::int64_t guideFrames = 0;
    double guideSeconds = 0;
    std::vector<double> segmentSeconds;
    std::vector<std::int64_t> segmentPeakBytes;
    std::vector<std::uint64_t> segmentFootprintBytes;
    std::vector<std::uint64_t> segmentAvailableBytes;
    std::vector<std::int64_t> segmentCacheBytes;
    std::vector<std::vector<double>> stepSeconds;
    double textEncoderSeconds = 0;
    double transformerLoadSeconds = 0;
    double decodeSeconds = 0;
    double interpolationSeconds = 0;
    double writeSeconds = 0;
    double assembleSeconds = 0;
    std::int64_t resumedAtSegment = 0;
    std::int64_t resumedAtStep = 0;
    std::int64_t holds = 0;
    std::int64_t thermalPauses = 0;
    std::int64_t peakMLXBytes = 0;
    double seamDelta = 0;
    double withinDelta = 0;
    double brightnessDrift = 0;
    std::optional<std::string> warning;

    friend bool operator==(const VideoGenerationReport&, const VideoGenerationReport&) = default;
};

// The report of a run over the job's current state.
VideoGenerationReport makeVideoGenerationReport(const VideoReportRun& run, const VideoJobState& state,
                                                const VideoReportCallerFigures& caller);

// The JSON form: keys in field order, no key for an absent warning. Throws
// wire::HostEncodingError for a number that is not finite.
nlohmann::ordered_json videoGenerationReportJSON(const VideoGenerationReport& report);

}  // namespace moravel::longvideo
