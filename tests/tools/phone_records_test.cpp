/*
 * Checks three small value types: the texts of an outcome enumeration, the equality of router
 * weights, and an exception that carries its reason. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "tools/phone/action_outcome.h"
#include "tools/phone/learned_tool_router.h"
#include "tools/tool_failure.h"

namespace moravel::tools {
namespace {

TEST(ActionOutcome, RawValuesInCaseOrder) {
    const char* const expected[] = {"done",       "unconfirmed", "sent",       "handedOff",
                                    "draftSaved", "declined",    "notEnabled", "cancelled",
                                    "refused",    "needsStudio", "failed"};
    // The cast ties each text to an enumerator's number, so inserting or reordering a case shifts
    // the texts after it and fails here.
    for (int i = 0; i < 11; ++i) EXPECT_EQ(rawValue(static_cast<ActionOutcome>(i)), expected[i]);
}

TEST(LearnedToolRouterWeights, CompareEveryFieldExactly) {
    const LearnedToolRouter::Weights base{"space", 2, {"a", "b"}, {0.5f, 1}, {0}, 1, 0.5f, 3};
    auto otherMatrix = base;
    // nextafter gives the next float above 1, so a comparison with a tolerance would wrongly call
    // the two equal.
    otherMatrix.matrix[1] = std::nextafter(1.0f, 2.0f);
    auto otherLabels = base;
    otherLabels.labels.pop_back();
    auto otherTopK = base;
    otherTopK.topK = 4;
    EXPECT_EQ(base, LearnedToolRouter::Weights(base));
    EXPECT_NE(base, otherMatrix);
    EXPECT_NE(base, otherLabels);
    EXPECT_NE(base, otherTopK);
}

TEST(ToolFailure, CarriesItsReasonAsTheMessage) {
    try {
        throw ToolFailure("This Mac could not prepare the video.");
    } catch (const std::exception& error) {
        // Caught as std::exception, so callers that know nothing of ToolFailure still get the
        // reason through what().
        EXPECT_STREQ(error.what(), "This Mac could not prepare the video.");
        EXPECT_EQ(dynamic_cast<const ToolFailure&>(error).reason(), "This Mac could not prepare the video.");
    }
}

}  // namespace
}  // namespace moravel::tools
