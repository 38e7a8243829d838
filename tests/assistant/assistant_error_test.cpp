/*
 * Pins down the sentence and the phone code that each kind of assistant error gives, then its
 * payload and equality. A table pairs errors built by the factory functions with their expected
 * texts, and one loop checks errorDescription, what and phoneErrorCode against it. A changed
 * sentence or code therefore has to be changed in the table as well.
 */
#include "assistant/assistant_error.h"

#include <gtest/gtest.h>

namespace moravel::assistant {
namespace {

TEST(AssistantError, DescribesEveryCaseWithItsSentenceAndPhoneCode) {
  struct Case {
    AssistantError error;
    const char* description;
    const char* phoneCode;
  };
  // Only a missing model, a busy engine and a context overflow have codes of their own; the other
  // rows expect "internal". Both decodeFailed rows expect the same sentence, so the status stays
  // out of the text. The unavailable rows return their message unchanged, while the tool errors
  // wrap the name in a sentence.
  const Case cases[] = {
      {AssistantError::unknownTool("calendar.search"), "Unknown tool: calendar.search.", "internal"},
      {AssistantError::invalidArguments("arguments must be a JSON object"),
       "Invalid action arguments: arguments must be a JSON object", "internal"},
      {AssistantError::toolDisabled("calendar.search"), "This tool is disabled: calendar.search.", "internal"},
      {AssistantError::unavailable("Actions could not be prepared for this reply."),
       "Actions could not be prepared for this reply.", "internal"},
      {AssistantError::unavailable(""), "", "internal"},
      {AssistantError::decodeFailed(-3), "Moravel couldn't run on this Mac right now. Try again in a moment.",
       "internal"},
      {AssistantError::decodeFailed(1), "Moravel couldn't run on this Mac right now. Try again in a moment.",
       "internal"},
      {AssistantError::modelMissing(), "Finish downloading Moravel in Settings before chatting.", "model_missing"},
      {AssistantError::modelLoadFailed(), "Moravel could not start. Close other apps and try again.", "internal"},
      {AssistantError::busy(), "Another generation is already running.", "busy"},
      {AssistantError::contextOverflow(),
       "This message is too large for the selected context. Shorten it and try again.", "context_overflow"},
      {AssistantError::malformedToolCall(),
       "The action request was incomplete or malformed. No partial action was executed.", "internal"},
      {AssistantError::toolLimit(),
       "The three-round or four-action limit was reached. No additional action was performed.", "internal"},
      {AssistantError::thermalInterruption(),
       "Generation stopped because the phone is too hot. Let it cool before continuing.", "internal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(c.error.errorDescription(), c.description);
    EXPECT_STREQ(c.error.what(), c.description);
    EXPECT_EQ(c.error.phoneErrorCode(), c.phoneCode);
  }
}

TEST(AssistantError, CarriesItsPayload) {
  EXPECT_EQ(AssistantError::decodeFailed(-3).status(), -3);
  EXPECT_EQ(AssistantError::decodeFailed(-3).code(), AssistantError::Code::decodeFailed);
  EXPECT_EQ(AssistantError::unknownTool("x.y").text(), "x.y");
  // Equality looks at the payload and at the kind: these two share a sentence but differ in
  // status, and the next two share the text "a" but differ in kind.
  EXPECT_NE(AssistantError::decodeFailed(1), AssistantError::decodeFailed(2));
  EXPECT_NE(AssistantError::unknownTool("a"), AssistantError::toolDisabled("a"));
  // Catching by the standard base class shows that generic handlers still get the sentence.
  try {
    throw AssistantError::busy();
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "Another generation is already running.");
  }
}

}  // namespace
}  // namespace moravel::assistant
