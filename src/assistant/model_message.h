#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "assistant/date.h"
#include "platform/uuid.h"
#include "assistant/photo_report.h"

namespace moravel::assistant {

enum class MessageRole { system, user, assistant, tool };

// The raw text of a role, and back; the reverse is exact, letter case included.
std::string_view rawValue(MessageRole role);
std::optional<MessageRole> parseMessageRole(std::string_view raw);

// A file attached to a message; only its name travels.
struct MessageAttachment {
  std::string name;

  friend bool operator==(const MessageAttachment& lhs, const MessageAttachment& rhs);
};

// An earlier conversation that a message draws on.
struct EarlierChatSource {
  platform::UUID conversationID;
  Date date;

  friend bool operator==(const EarlierChatSource&, const EarlierChatSource&) = default;
};

// One message of a conversation, as the phone sends it.
struct ModelMessage {
  platform::UUID id;
  MessageRole role = MessageRole::user;
  std::string content;
  std::optional<std::string> toolName;
  std::optional<platform::UUID> toolCallID;
  Date createdAt;
  std::optional<assistant::PhotoAttachment> photo;
  std::optional<std::string> displayText;
  // An absent list is not the same as an empty one: both travel and compare differently.
  std::optional<std::vector<MessageAttachment>> attachments;
  std::optional<std::vector<EarlierChatSource>> earlierChats;

  // All ten fields; texts by canonical equivalence, dates as exact instants.
  friend bool operator==(const ModelMessage& lhs, const ModelMessage& rhs);
};

// JSON forms: required keys must be present and of their type, unknown keys are ignored, a
// missing or null optional reads as absent and an absent one writes no key. Decoding
// throws JSONValueError.
void to_json(nlohmann::json& json, MessageRole role);
void from_json(const nlohmann::json& json, MessageRole& role);
// The ordered forms write the keys in the order of the fields, as the records' text has them.
void to_json(nlohmann::json& json, const MessageAttachment& attachment);
void to_json(nlohmann::ordered_json& json, const MessageAttachment& attachment);
void from_json(const nlohmann::json& json, MessageAttachment& attachment);
void to_json(nlohmann::json& json, const EarlierChatSource& source);
void to_json(nlohmann::ordered_json& json, const EarlierChatSource& source);
void from_json(const nlohmann::json& json, EarlierChatSource& source);
void to_json(nlohmann::json& json, const ModelMessage& message);
void to_json(nlohmann::ordered_json& json, const ModelMessage& message);
void from_json(const nlohmann::json& json, ModelMessage& message);

}  // namespace moravel::assistant

template <>
struct std::hash<moravel::assistant::MessageAttachment> {
  std::size_t operator()(const moravel::assistant::MessageAttachment& attachment) const;
};

template <>
struct std::hash<moravel::assistant::EarlierChatSource> {
  std::size_t operator()(const moravel::assistant::EarlierChatSource& source) const noexcept;
};
