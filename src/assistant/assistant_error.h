#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace moravel::assistant {

// The assistant's failures. Each carries the sentence shown to the user (written for the
// phone, and left so on the host); a failed request sends it to the phone as is.
class AssistantError : public std::exception {
 public:
  enum class Code {
    unknownTool,
    invalidArguments,
    toolDisabled,
    unavailable,
    decodeFailed,
    modelMissing,
    modelLoadFailed,
    busy,
    contextOverflow,
    malformedToolCall,
    toolLimit,
    thermalInterruption,
  };

  static AssistantError unknownTool(std::string toolName) { return {Code::unknownTool, std::move(toolName)}; }
  // `detail` is a complete phrase naming the argument, without a full stop.
  static AssistantError invalidArguments(std::string detail) { return {Code::invalidArguments, std::move(detail)}; }
  static AssistantError toolDisabled(std::string toolName) { return {Code::toolDisabled, std::move(toolName)}; }
  // `message` is a complete sentence; it is the description unchanged.
  static AssistantError unavailable(std::string message) { return {Code::unavailable, std::move(message)}; }
  static AssistantError decodeFailed(std::int32_t status) { return AssistantError(status); }
  static AssistantError modelMissing() { return {Code::modelMissing, {}}; }
  static AssistantError modelLoadFailed() { return {Code::modelLoadFailed, {}}; }
  static AssistantError busy() { return {Code::busy, {}}; }
  static AssistantError contextOverflow() { return {Code::contextOverflow, {}}; }
  static AssistantError malformedToolCall() { return {Code::malformedToolCall, {}}; }
  static AssistantError toolLimit() { return {Code::toolLimit, {}}; }
  static AssistantError thermalInterruption() { return {Code::thermalInterruption, {}}; }

  Code code() const { return code_; }
  // The tool name, detail or message of the cases that carry text; empty for the others.
  const std::string& text() const { return text_; }
  // The decode step's status for decodeFailed; 0 for the others.
  std::int32_t status() const { return status_; }

  // The user-facing sentence.
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  // The error code a failed phone request is answered with: "model_missing", "busy",
  // "context_overflow", or "internal" for every other case.
  std::string_view phoneErrorCode() const;

  friend bool operator==(const AssistantError& lhs, const AssistantError& rhs) {
    return lhs.code_ == rhs.code_ && lhs.text_ == rhs.text_ && lhs.status_ == rhs.status_;
  }

 private:
  AssistantError(Code code, std::string text);
  explicit AssistantError(std::int32_t status);

  Code code_;
  std::string text_;
  std::int32_t status_ = 0;
  std::string description_;
};

}  // namespace moravel::assistant
