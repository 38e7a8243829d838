/*
 * Builds the assistant's errors, composing the user's sentence once at construction and mapping
 * the error's case to the shorter set of codes that a phone request is answered with.
 */
#include "assistant/assistant_error.h"

namespace moravel::assistant {

namespace {

// `text` is used by the first four cases and ignored by the rest. unavailable returns it
// unchanged, while unknownTool with "foo" gives "Unknown tool: foo."
std::string describe(AssistantError::Code code, const std::string& text) {
  using Code = AssistantError::Code;
  switch (code) {
    case Code::unknownTool:
      return "Unknown tool: " + text + ".";
    case Code::invalidArguments:
      return "Invalid action arguments: " + text;
    case Code::toolDisabled:
      return "This tool is disabled: " + text + ".";
    case Code::unavailable:
      return text;
    case Code::decodeFailed:
      // Raised by the host's own engine, so it names the computer, not the phone.
      return "Moravel couldn't run on this Mac right now. Try again in a moment.";
    case Code::modelMissing:
      return "Finish downloading Moravel in Settings before chatting.";
    case Code::modelLoadFailed:
      return "Moravel could not start. Close other apps and try again.";
    case Code::busy:
      return "Another generation is already running.";
    case Code::contextOverflow:
      return "This message is too large for the selected context. Shorten it and try again.";
    case Code::malformedToolCall:
      return "The action request was incomplete or malformed. No partial action was executed.";
    case Code::toolLimit:
      return "The three-round or four-action limit was reached. No additional action was performed.";
    case Code::thermalInterruption:
      return "Generation stopped because the phone is too hot. Let it cool before continuing.";
  }
  // Reached only by a value outside the enumerators. Without a default label, compilers can warn
  // about a case that has no sentence.
  return {};
}

}  // namespace

// describe must read text_, not the moved-from `text`; this works because text_ is declared, and
// so initialised, before description_.
AssistantError::AssistantError(Code code, std::string text)
    : code_(code), text_(std::move(text)), description_(describe(code_, text_)) {}

// text_ is empty here, and the status is kept for status() but does not appear in the sentence.
AssistantError::AssistantError(std::int32_t status)
    : code_(Code::decodeFailed), status_(status), description_(describe(code_, text_)) {}

std::string_view AssistantError::phoneErrorCode() const {
  switch (code_) {
    case Code::modelMissing:
      return "model_missing";
    case Code::busy:
      return "busy";
    case Code::contextOverflow:
      return "context_overflow";
    // A newly added case lands here as well, so it is reported as "internal" until it gets a label
    // above.
    default:
      return "internal";
  }
}

}  // namespace moravel::assistant
