/*
 * Combines the figures of a run, its job state and its caller into one report, then writes that
 * report as JSON. The first step sums the timings of the segments, fills lists that run parallel
 * to run.reports and derives the averages and the brightness drift. It does not test for finite
 * numbers; the JSON step does so while writing timings and deltas, so a NaN ends there as
 * HostEncodingError. Neither step changes its inputs or keeps state between calls.
 */
#include "longvideo/video_generation_report.h"

#include <algorithm>
#include <cmath>

#include "wire/wire_errors.h"

namespace moravel::longvideo {

namespace {

// Needs three channels, which both callers test beforehand. The weights add up to 1, so an even
// grey of 0.5 in each channel gives 0.5, up to float rounding.
float reportBrightness(const std::vector<float>& mean) {
    return 0.2126f * mean[0] + 0.7152f * mean[1] + 0.0722f * mean[2];
}

// The largest brightness distance from the first colour mean: the state's reference, then
// each segment's mean that has three channels.
double reportBrightnessDrift(const VideoJobState& state, const std::vector<VideoReportSegment>& reports) {
    std::vector<float> brightness;
    // The reference becomes the baseline when it is usable; otherwise the first segment with a
    // three-channel mean takes that place.
    if (state.reference && state.reference->mean.size() == 3)
        brightness.push_back(reportBrightness(state.reference->mean));
    for (const auto& report : reports)
        if (report.mean.size() == 3) brightness.push_back(reportBrightness(report.mean));
    float drift = 0;
    // Distances are measured from the first entry, not between neighbours: 0.50, 0.54 and 0.45
    // give 0.05, not 0.09. With no entries the loop does not run, so front() is not called on an
    // empty vector and the drift is 0.
    for (const float value : brightness) drift = std::max(drift, std::fabs(value - brightness.front()));
    return static_cast<double>(drift);
}

// nlohmann's dump writes NaN and infinity as null, so without this throw a broken figure would
// reach the reader as a missing one.
double reportFinite(double value) {
    if (!std::isfinite(value)) throw wire::HostEncodingError("a number is not finite");
    return value;
}

// Starting from array() makes an empty input come out as [] and not as null.
nlohmann::ordered_json reportFiniteList(const std::vector<double>& values) {
    auto list = nlohmann::ordered_json::array();
    for (const double value : values) list.push_back(reportFinite(value));
    return list;
}

}  // namespace

VideoGenerationReport makeVideoGenerationReport(const VideoReportRun& run, const VideoJobState& state,
                                                const VideoReportCallerFigures& caller) {
    VideoGenerationReport report;
    report.width = state.width;
    report.height = state.height;
    report.frames = caller.frames;
    report.seed = caller.seed;
    report.drewFirstFrame = !run.hasPicture && state.baseSegments == 0;
    report.extended = caller.extended;
    report.resumedFromDisk = caller.resumedFromDisk;
    // Counts the segments this run reported, while totalSegments comes from the job: three reports
    // in a job with eight segments done give 3 and 8.
    report.segments = static_cast<std::int64_t>(run.reports.size());
    report.totalSegments = state.doneSegments;
    report.targetSegments = state.targetSegments;
    report.stopped = caller.stopped;
    report.seconds = caller.seconds;
    report.drawSeconds = run.drawSeconds;
    report.guideFrames = static_cast<std::int64_t>(run.usedGuides.size());
    report.guideSeconds = run.guideSeconds;
    // Starts from the drawing's peak; the loop below raises it to the highest segment peak, so the
    // result is the maximum of the whole run and not a sum.
    report.peakMLXBytes = run.drawPeakBytes;

    double seamSum = 0;
    std::int64_t seams = 0;
    double withinSum = 0;
    for (const auto& segment : run.reports) {
        report.segmentSeconds.push_back(segment.seconds);
        report.segmentPeakBytes.push_back(segment.peakMLXBytes);
        // A segment without a reading afterwards still adds a 0. Skipping it would shift later
        // entries, and an index would no longer mean the same segment in each list.
        report.segmentFootprintBytes.push_back(segment.after ? segment.after->footprintBytes.value_or(0) : 0);
        report.segmentAvailableBytes.push_back(segment.after ? segment.after->availableBytes.value_or(0) : 0);
        report.segmentCacheBytes.push_back(segment.after ? segment.after->mlxCacheBytes : 0);
        report.stepSeconds.push_back(segment.stepSeconds);
        report.textEncoderSeconds += segment.textEncoderSeconds;
        report.transformerLoadSeconds += segment.transformerLoadSeconds;
        report.decodeSeconds += segment.decodeSeconds;
        report.interpolationSeconds += segment.interpolationSeconds;
        report.writeSeconds += segment.writeSeconds;
        report.peakMLXBytes = std::max(report.peakMLXBytes, segment.peakMLXBytes);
        // A first segment has no seam.
        if (segment.segment > 0) {
            seamSum += segment.seamDelta;
            ++seams;
        }
        withinSum += segment.withinDelta;
    }
    // The divisor is the number of seams, not of reports: segments 0, 1 and 2 with seam deltas of
    // 0.02 and 0.04 on the last two average 0.03. A run without seams gets 0, which avoids a
    // division of zero by zero that reportFinite would later refuse.
    report.seamDelta = seams > 0 ? seamSum / static_cast<double>(seams) : 0;
    // Here every report counts, a first segment included, since this delta needs no predecessor.
    report.withinDelta = run.reports.empty() ? 0 : withinSum / static_cast<double>(run.reports.size());
    report.brightnessDrift = reportBrightnessDrift(state, run.reports);

    report.assembleSeconds = caller.assembleSeconds;
    report.resumedAtSegment = run.resumedAtSegment;
    report.resumedAtStep = run.resumedAtStep;
    report.holds = caller.holds;
    report.thermalPauses = caller.thermalPauses;
    report.warning = caller.warning;
    return report;
}

// ordered_json keeps the keys in the order they are assigned, so moving a line changes the written
// text.
nlohmann::ordered_json videoGenerationReportJSON(const VideoGenerationReport& report) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["width"] = report.width;
    json["height"] = report.height;
    json["frames"] = report.frames;
    json["seed"] = report.seed;
    json["drewFirstFrame"] = report.drewFirstFrame;
    json["extended"] = report.extended;
    json["resumedFromDisk"] = report.resumedFromDisk;
    json["segments"] = report.segments;
    json["totalSegments"] = report.totalSegments;
    json["targetSegments"] = report.targetSegments;
    json["stopped"] = report.stopped;
    json["seconds"] = reportFinite(report.seconds);
    json["drawSeconds"] = reportFinite(report.drawSeconds);
    json["guideFrames"] = report.guideFrames;
    json["guideSeconds"] = reportFinite(report.guideSeconds);
    json["segmentSeconds"] = reportFiniteList(report.segmentSeconds);
    // The byte lists are assigned directly, without the finite test that the lists of seconds go
    // through.
    json["segmentPeakBytes"] = report.segmentPeakBytes;
    json["segmentFootprintBytes"] = report.segmentFootprintBytes;
    json["segmentAvailableBytes"] = report.segmentAvailableBytes;
    json["segmentCacheBytes"] = report.segmentCacheBytes;
    auto steps = nlohmann::ordered_json::array();
    // One inner list per segment, in report order; a segment without step times contributes an
    // empty list and so keeps its place.
    for (const auto& segment : report.stepSeconds) steps.push_back(reportFiniteList(segment));
    json["stepSeconds"] = std::move(steps);
    json["textEncoderSeconds"] = reportFinite(report.textEncoderSeconds);
    json["transformerLoadSeconds"] = reportFinite(report.transformerLoadSeconds);
    json["decodeSeconds"] = reportFinite(report.decodeSeconds);
    json["interpolationSeconds"] = reportFinite(report.interpolationSeconds);
    json["writeSeconds"] = reportFinite(report.writeSeconds);
    json["assembleSeconds"] = reportFinite(report.assembleSeconds);
    json["resumedAtSegment"] = report.resumedAtSegment;
    json["resumedAtStep"] = report.resumedAtStep;
    json["holds"] = report.holds;
    json["thermalPauses"] = report.thermalPauses;
    json["peakMLXBytes"] = report.peakMLXBytes;
    json["seamDelta"] = reportFinite(report.seamDelta);
    json["withinDelta"] = reportFinite(report.withinDelta);
    json["brightnessDrift"] = reportFinite(report.brightnessDrift);
    // Without a warning the key is left out entirely, so a reader must test for its presence and
    // not for null.
    if (report.warning) json["warning"] = *report.warning;
    return json;
}

}  // namespace moravel::longvideo
