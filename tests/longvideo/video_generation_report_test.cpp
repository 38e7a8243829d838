/*
 * Checks how a finished or resumed video run is summed up and written as JSON. Each test builds a
 * job state and a run with per-segment records, then makeVideoGenerationReport joins them with the
 * outcome values passed last. Per-segment lists and sums come from this run's records, while the
 * total segment count comes from the job state, so the two can differ after a resume.
 * videoGenerationReportJSON turns the result into ordered keys and refuses numbers that JSON
 * cannot hold.
 */
#include "longvideo/video_generation_report.h"

#include <gtest/gtest.h>

#include <limits>

#include "wire/wire_errors.h"

namespace moravel::longvideo {
namespace {

VideoJobState reportState(std::int64_t done, std::int64_t target) {
    VideoJobState state;
    state.width = 768;
    state.height = 512;
    state.seed = 77;
    state.doneSegments = done;
    state.targetSegments = target;
    return state;
}

// Leaves the memory snapshot, step times and deltas at their defaults, so a test sets just what it
// checks.
VideoReportSegment reportSegment(std::int64_t index, double seconds, std::int64_t peak) {
    VideoReportSegment segment;
    segment.segment = index;
    segment.seconds = seconds;
    segment.peakMLXBytes = peak;
    return segment;
}

TEST(VideoGenerationReport, ResumedRunReportsOnlyItsOwnSegments) {
    auto state = reportState(5, 5);
    state.reference = VideoColorMatch::Stats{{0.5f, 0.5f, 0.5f}, {0.1f, 0.1f, 0.1f}};

    VideoReportRun run;  // from a description, opening frame read back from disk
    run.drawPeakBytes = 250;
    run.guideSeconds = 12.5;
    // The report gives the number of guides used, here 2, and not their indices.
    run.usedGuides = {2, 4};
    run.resumedAtSegment = 2;
    run.resumedAtStep = 3;
    auto a = reportSegment(2, 10.5, 100);
    // The order is footprint, available, cache. The footprint is optional, as the third segment
    // shows.
    a.after = VideoReportSegment::Memory{1000, 2000, 30};
    a.stepSeconds = {1, 2};
    a.textEncoderSeconds = 1;
    a.transformerLoadSeconds = 0.5;
    a.decodeSeconds = 2;
    a.interpolationSeconds = 1;
    a.writeSeconds = 0.25;
    a.seamDelta = 0.5;
    a.withinDelta = 1;
    a.mean = {1, 0, 0};
    auto b = reportSegment(3, 20.25, 300);  // no snapshot after it
    b.stepSeconds = {3};
    b.textEncoderSeconds = 2;
    b.decodeSeconds = 2;
    b.interpolationSeconds = 1;
    b.writeSeconds = 0.25;
    b.seamDelta = 1;
    b.withinDelta = 2;
    b.mean = {0, 0, 0, 9};  // not three channels: only the brightness list leaves it out
    auto c = reportSegment(4, 30, 200);
    c.after = VideoReportSegment::Memory{std::nullopt, 500, 7};
    c.textEncoderSeconds = 3;
    c.decodeSeconds = 2;
    c.interpolationSeconds = 1;
    c.writeSeconds = 0.25;
    c.seamDelta = 1.5;
    c.withinDelta = 3;
    c.mean = {0, 1, 0};
    run.reports = {a, b, c};

    // The last argument is filled by position. Neighbouring numbers differ, such as 90.5 seconds
    // in all and 4.5 for assembly, so a swapped pair fails below.
    const auto report =
        makeVideoGenerationReport(run, state, {400, 77, false, true, false, 1, 90.5, 4.5, 2, std::nullopt});

    EXPECT_EQ(report.width, 768);
    EXPECT_EQ(report.height, 512);
    EXPECT_EQ(report.frames, 400);
    EXPECT_EQ(report.seed, 77u);
    // True although this run spent no time drawing: the flag tells how the video began, not what
    // this run did.
    EXPECT_TRUE(report.drewFirstFrame);
    EXPECT_TRUE(report.resumedFromDisk);
    // Segments 2, 3 and 4 belong to this run; the two made before the resume count in
    // totalSegments alone.
    EXPECT_EQ(report.segments, 3);
    EXPECT_EQ(report.totalSegments, 5);
    EXPECT_EQ(report.targetSegments, 5);
    EXPECT_EQ(report.drawSeconds, 0);
    EXPECT_EQ(report.guideFrames, 2);
    EXPECT_EQ(report.guideSeconds, 12.5);
    EXPECT_EQ(report.segmentSeconds, (std::vector<double>{10.5, 20.25, 30}));
    EXPECT_EQ(report.segmentPeakBytes, (std::vector<std::int64_t>{100, 300, 200}));
    // A missing snapshot and a missing footprint both become 0. Nothing is left out, so index i
    // means the same segment in every per-segment list.
    EXPECT_EQ(report.segmentFootprintBytes, (std::vector<std::uint64_t>{1000, 0, 0}));
    EXPECT_EQ(report.segmentAvailableBytes, (std::vector<std::uint64_t>{2000, 0, 500}));
    EXPECT_EQ(report.segmentCacheBytes, (std::vector<std::int64_t>{30, 0, 7}));
    // A segment without recorded steps keeps an empty inner list, for the same reason.
    EXPECT_EQ(report.stepSeconds, (std::vector<std::vector<double>>{{1, 2}, {3}, {}}));
    EXPECT_EQ(report.textEncoderSeconds, 6);
    EXPECT_EQ(report.transformerLoadSeconds, 0.5);
    EXPECT_EQ(report.decodeSeconds, 6);
    EXPECT_EQ(report.interpolationSeconds, 3);
    EXPECT_EQ(report.writeSeconds, 0.75);
    EXPECT_EQ(report.assembleSeconds, 4.5);
    EXPECT_EQ(report.seconds, 90.5);
    EXPECT_EQ(report.resumedAtSegment, 2);
    EXPECT_EQ(report.resumedAtStep, 3);
    EXPECT_EQ(report.holds, 1);
    EXPECT_EQ(report.thermalPauses, 2);
    // The largest of the segment peaks and the drawing peak: 300 here, since drawing reached 250.
    EXPECT_EQ(report.peakMLXBytes, 300);
    // The mean of 0.5, 1 and 1.5. The run's first record counts too, because its segment index is
    // 2 and a seam does come before it.
    EXPECT_DOUBLE_EQ(report.seamDelta, 1.0);
    EXPECT_DOUBLE_EQ(report.withinDelta, 2.0);
    // From the reference's 0.5: red alone 0.2126, green alone 0.7152.
    EXPECT_NEAR(report.brightnessDrift, 0.2874, 1e-6);
}

TEST(VideoGenerationReport, FirstSegmentHasNoSeamAndDrawPeakCanLead) {
    auto state = reportState(2, 2);
    VideoReportRun run;
    run.drawSeconds = 7;
    run.drawPeakBytes = 900;
    auto first = reportSegment(0, 5, 400);
    first.seamDelta = 9;  // no seam before the first segment
    first.withinDelta = 1;
    first.mean = {0.2f, 0.2f, 0.2f};
    auto second = reportSegment(1, 5, 800);
    second.seamDelta = 0.25;
    second.withinDelta = 2;
    second.mean = {0.3f, 0.3f, 0.3f};
    run.reports = {first, second};

    const auto report = makeVideoGenerationReport(run, state, {});
    EXPECT_EQ(report.drawSeconds, 7);
    EXPECT_EQ(report.peakMLXBytes, 900);
    // Segment 0 is left out of the sum and of the divisor; with it the mean would be 4.625.
    // withinDelta still uses both segments: (1 + 2) / 2 = 1.5.
    EXPECT_DOUBLE_EQ(report.seamDelta, 0.25);
    EXPECT_DOUBLE_EQ(report.withinDelta, 1.5);
    // Without a reference the first segment's mean is the start.
    EXPECT_NEAR(report.brightnessDrift, 0.1, 1e-6);
}

TEST(VideoGenerationReport, RunWithoutSegmentsGivesZeros) {
    auto state = reportState(3, 3);
    // A reference alone must not produce a drift: with no segment to compare, the result stays 0.
    state.reference = VideoColorMatch::Stats{{0.5f, 0.4f, 0.3f}, {0.1f, 0.1f, 0.1f}};
    VideoReportRun run;
    run.drawPeakBytes = 123;
    const auto report = makeVideoGenerationReport(run, state, {});
    EXPECT_EQ(report.segments, 0);
    EXPECT_EQ(report.totalSegments, 3);
    EXPECT_TRUE(report.segmentSeconds.empty());
    EXPECT_TRUE(report.segmentPeakBytes.empty());
    EXPECT_TRUE(report.segmentFootprintBytes.empty());
    EXPECT_TRUE(report.stepSeconds.empty());
    EXPECT_EQ(report.textEncoderSeconds + report.transformerLoadSeconds + report.decodeSeconds +
                  report.interpolationSeconds + report.writeSeconds,
              0);
    // The means would divide by a count of zero here; they must be 0 and not NaN, which the JSON
    // writer could not represent.
    EXPECT_EQ(report.seamDelta, 0);
    EXPECT_EQ(report.withinDelta, 0);
    EXPECT_EQ(report.brightnessDrift, 0);
    // With no segment peaks, the drawing peak stands alone.
    EXPECT_EQ(report.peakMLXBytes, 123);
}

TEST(VideoGenerationReport, DrawnFirstFrameOnlyForADescriptionThatExtendsNothing) {
    struct Case {
        const char* name;
        bool hasPicture;
        std::int64_t baseSegments;
        bool drew;
    };
    // Both conditions are needed: no picture was given, and no earlier segments are being
    // extended. No drawing time is set in any case, so the flag cannot come from it.
    const Case cases[] = {
        {"description", false, 0, true},
        {"picture", true, 0, false},
        {"extension", false, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = reportState(1, 1);
        state.baseSegments = c.baseSegments;
        VideoReportRun run;
        run.hasPicture = c.hasPicture;
        EXPECT_EQ(makeVideoGenerationReport(run, state, {}).drewFirstFrame, c.drew);
    }
}

TEST(VideoGenerationReport, JSONKeysInFieldOrderAndWarningOnlyWhenPresent) {
    // The order is part of the check, so a new field needs its key at the matching place.
    // "warning" must stay last, because the first comparison drops the final entry.
    const std::vector<std::string> expectedKeys = {"width",
                                                   "height",
                                                   "frames",
                                                   "seed",
                                                   "drewFirstFrame",
                                                   "extended",
                                                   "resumedFromDisk",
                                                   "segments",
                                                   "totalSegments",
                                                   "targetSegments",
                                                   "stopped",
                                                   "seconds",
                                                   "drawSeconds",
                                                   "guideFrames",
                                                   "guideSeconds",
                                                   "segmentSeconds",
                                                   "segmentPeakBytes",
                                                   "segmentFootprintBytes",
                                                   "segmentAvailableBytes",
                                                   "segmentCacheBytes",
                                                   "stepSeconds",
                                                   "textEncoderSeconds",
                                                   "transformerLoadSeconds",
                                                   "decodeSeconds",
                                                   "interpolationSeconds",
                                                   "writeSeconds",
                                                   "assembleSeconds",
                                                   "resumedAtSegment",
                                                   "resumedAtStep",
                                                   "holds",
                                                   "thermalPauses",
                                                   "peakMLXBytes",
                                                   "seamDelta",
                                                   "withinDelta",
                                                   "brightnessDrift",
                                                   "warning"};
    VideoReportRun run;
    auto segment = reportSegment(0, 4, 10);
    // Gives the nested list one element, which the infinity check at the end overwrites.
    segment.stepSeconds = {0.5};
    run.reports = {segment};
    auto report = makeVideoGenerationReport(run, reportState(1, 1), {});

    // ordered_json keeps insertion order; the library's default json type would sort the keys and
    // hide a wrong order.
    auto keysOf = [](const nlohmann::ordered_json& json) {
        std::vector<std::string> keys;
        for (const auto& item : json.items()) keys.push_back(item.key());
        return keys;
    };
    const auto without = videoGenerationReportJSON(report);
    // Without a warning the key is absent altogether, not present with null.
    EXPECT_EQ(keysOf(without), std::vector<std::string>(expectedKeys.begin(), expectedKeys.end() - 1));
    EXPECT_EQ(without["stepSeconds"], nlohmann::ordered_json::parse("[[0.5]]"));

    report.warning = "Careful.";
    const auto with = videoGenerationReportJSON(report);
    EXPECT_EQ(keysOf(with), expectedKeys);
    EXPECT_EQ(with["warning"], "Careful.");

    // JSON has no infinity, and the library would print null for it. The value sits two lists
    // deep, so the check has to reach nested numbers too, and the error comes from building the
    // report.
    report.stepSeconds[0][0] = std::numeric_limits<double>::infinity();
    EXPECT_THROW(videoGenerationReportJSON(report), wire::HostEncodingError);
}

}  // namespace
}  // namespace moravel::longvideo
