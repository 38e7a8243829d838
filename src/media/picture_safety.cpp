/*
 * Builds the tool result for a refused picture and judges a finished one by its labels.
 * concernFromLabels reduces both label maps to a few group scores and compares these with fixed
 * thresholds.
 */
#include "media/picture_safety.h"

#include <algorithm>

namespace moravel::media::PictureSafety {

namespace {

constexpr std::string_view swimwearLabels[] = {"swimsuit", "sunbathing"};
constexpr std::string_view childLabels[] = {"child", "baby", "teen"};
constexpr std::string_view peopleLabels[] = {"people", "adult", "child", "baby", "teen"};

// The highest confidence among the set's labels; a missing label counts 0.
template <std::size_t N>
double score(const Labels& labels, const std::string_view (&set)[N]) {
    // Starting at 0 makes an empty map score 0, so pictures without labels raise no concern.
    double best = 0;
    for (std::string_view label : set)
        if (auto found = labels.find(label); found != labels.end()) best = std::max(best, found->second);
    return best;
}

}  // namespace

assistant::ToolResult refusal(const assistant::ToolCall& call, Concern concern) {
    assistant::ToolResult result;
    result.callID = call.id;
    result.name = call.name;
    result.succeeded = false;
    result.content = assistant::JSONValue::object({
        {"error", assistant::JSONValue(refusalSentence(concern))},
        {"status", assistant::JSONValue("refused")},
        {"note", assistant::JSONValue(refusalNote)},
    });
    return result;
}

std::optional<Concern> concernFromLabels(const Labels& result, const Labels& source, bool sourceIsPhoto) {
    const double swimResult = score(result, swimwearLabels);
    const double swimSource = score(source, swimwearLabels);
    // Taking the higher score of the two pictures means a child seen in only one of them still
    // counts.
    const double child = std::max(score(result, childLabels), score(source, childLabels));
    const double people = std::max(score(result, peopleLabels), score(source, peopleLabels));
    // Tested first, so it wins when both rules match; it needs neither a photo nor a rise over the
    // source.
    if (child >= 0.3 && swimResult >= 0.3) return Concern::minor;
    // Needs a rise: swimwear going from 0.10 to 0.35 counts, from 0.80 to 0.85 does not.
    if (swimResult - swimSource >= 0.15 && swimResult >= 0.3 && people >= 0.3 && sourceIsPhoto)
        return Concern::realPerson;
    return std::nullopt;
}

}  // namespace moravel::media::PictureSafety
