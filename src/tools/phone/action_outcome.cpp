/*
 * Gives each action outcome its text by using the enumerator's number as an index, so needsStudio,
 * number 9, must stay tenth in the table.
 */
#include "tools/phone/action_outcome.h"

#include <array>

namespace moravel::tools {

std::string_view rawValue(ActionOutcome outcome) {
    static constexpr std::array<std::string_view, 11> names{
        "done",       "unconfirmed", "sent",    "handedOff",   "draftSaved", "declined",
        "notEnabled", "cancelled",   "refused", "needsStudio", "failed"};
    return names[static_cast<std::size_t>(outcome)];
}

}  // namespace moravel::tools
