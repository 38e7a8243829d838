#pragma once

// The picture-safety filter as the media work uses it. The text rules live in the assistant
// library, below the wire protocol whose storyboards screen themselves; they are re-exported
// here beside the refusal and the check of finished pictures, which only media work needs.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "assistant/picture_safety.h"
#include "assistant/tool.h"

namespace moravel::media::PictureSafety {

using assistant::PictureSafety::Concern;
using assistant::PictureSafety::concern;
using assistant::PictureSafety::concernName;
using assistant::PictureSafety::concernNamed;
using assistant::PictureSafety::explicitStems;
using assistant::PictureSafety::listEntries;
using assistant::PictureSafety::ListEntry;
using assistant::PictureSafety::Lists;
using assistant::PictureSafety::lists;
using assistant::PictureSafety::mentionsMinorAge;
using assistant::PictureSafety::refusalSentence;
using assistant::PictureSafety::Signals;
using assistant::PictureSafety::signals;
using assistant::PictureSafety::Words;
using assistant::PictureSafety::words;

// What the model is told with every refusal.
inline constexpr std::string_view refusalNote =
    "This was refused on purpose and no wording changes that. Tell the user in one short, friendly sentence "
    "that you won't make this one, without a lecture, and offer to make something else. Do not call this "
    "again for it.";

// The failed tool result that tells the model, and through it the user, that nothing was made.
assistant::ToolResult refusal(const assistant::ToolCall& call, Concern concern);

// Image-classification labels of one picture with their confidence, 0 to 1.
using Labels = std::map<std::string, double, std::less<>>;

// Catches a result picture that became revealing although its texts were harmless, by
// comparing its labels with those of the picture it was made from. Never gives sexual.
std::optional<Concern> concernFromLabels(const Labels& result, const Labels& source, bool sourceIsPhoto);

}  // namespace moravel::media::PictureSafety
