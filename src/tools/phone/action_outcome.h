#pragma once

#include <string_view>

namespace moravel::tools {

// How an action that the phone's assistant started ended.
enum class ActionOutcome {
    done,
    unconfirmed,
    sent,
    handedOff,
    draftSaved,
    declined,
    notEnabled,
    cancelled,
    refused,
    needsStudio,
    failed,
};

std::string_view rawValue(ActionOutcome outcome);

}  // namespace moravel::tools
