/*
 * Turns conversation messages, their attachments and their links to earlier chats into JSON and
 * back, and defines how they compare and hash. Writing goes through one template per record, so
 * the plain and the ordered JSON types share a single list of fields. Reading checks the shape
 * first, then takes fields one by one through the json_coding helpers; nested records are reached
 * through the library's own conversions, which pick the overloads here and in the photo header. No
 * state is kept between calls.
 */
#include "assistant/model_message.h"

#include <nlohmann/json.hpp>

#include "assistant/json_coding.h"
#include "assistant/json_value.h"

namespace moravel::assistant {

using namespace json_coding;

namespace {

// An absent text differs from an empty one: nullopt against "" is false, while two absent texts
// are equal without being dereferenced.
bool optionalTextEqual(const std::optional<std::string>& lhs, const std::optional<std::string>& rhs) {
  if (lhs.has_value() != rhs.has_value()) return false;
  return !lhs || canonicallyEqual(*lhs, *rhs);
}

// An absent key gives nullopt but [] gives an engaged, empty vector, so the difference survives a
// round trip. An element that fails to decode throws and the partial list is dropped.
template <typename T>
std::optional<std::vector<T>> readList(const json& object, std::string_view key) {
  const json* list = optional(object, key);
  if (list == nullptr) return std::nullopt;
  // Without this check the loop would still run on other types: over an object it visits the
  // member values, and over a single number or string it visits that value once.
  if (!list->is_array()) throw JSONValueError(std::string(key) + ": expected an array");
  std::vector<T> result;
  result.reserve(list->size());
  for (const auto& element : *list) result.push_back(element.get<T>());
  return result;
}

}  // namespace

std::string_view rawValue(MessageRole role) {
  switch (role) {
    case MessageRole::system: return "system";
    case MessageRole::user: return "user";
    case MessageRole::assistant: return "assistant";
    case MessageRole::tool: return "tool";
  }
  // Reached only when the enum holds a value outside the four named ones, such as one made by a
  // cast.
  return {};
}

std::optional<MessageRole> parseMessageRole(std::string_view raw) {
  // Spellings come from rawValue, but this list is separate: a new role missing here could be
  // written and never read back.
  for (auto role : {MessageRole::system, MessageRole::user, MessageRole::assistant, MessageRole::tool}) {
    if (raw == rawValue(role)) return role;
  }
  return std::nullopt;
}

bool operator==(const MessageAttachment& lhs, const MessageAttachment& rhs) {
  return canonicallyEqual(lhs.name, rhs.name);
}

// Lists compare element by element, so order and duplicates count. A photo whose report holds a
// NaN `seconds` makes a message unequal even to itself.
bool operator==(const ModelMessage& lhs, const ModelMessage& rhs) {
  return lhs.id == rhs.id && lhs.role == rhs.role && canonicallyEqual(lhs.content, rhs.content) &&
         optionalTextEqual(lhs.toolName, rhs.toolName) && lhs.toolCallID == rhs.toolCallID &&
         lhs.createdAt == rhs.createdAt && lhs.photo == rhs.photo &&
         optionalTextEqual(lhs.displayText, rhs.displayText) && lhs.attachments == rhs.attachments &&
         lhs.earlierChats == rhs.earlierChats;
}

void to_json(json& out, MessageRole role) { out = std::string(rawValue(role)); }

void from_json(const json& in, MessageRole& role) {
  auto parsed = parseMessageRole(readString(in, "role"));
  if (!parsed) throw JSONValueError("role: unknown role");
  role = *parsed;
}

namespace {

// Written in the order of the fields, whichever JSON type holds the result.
template <class Json>
void writeAttachment(Json& out, const MessageAttachment& attachment) {
  out = Json::object();
  out["name"] = attachment.name;
}

template <class Json>
void writeEarlierChat(Json& out, const EarlierChatSource& source) {
  out = Json::object();
  out["conversationID"] = uuidText(source.conversationID);
  out["date"] = Json(dateJSON(source.date));
}

template <class Json>
void writeMessage(Json& out, const ModelMessage& message) {
  // Starting from a fresh object discards what `out` held, so an absent optional cannot leave an
  // old key behind.
  out = Json::object();
  out["id"] = uuidText(message.id);
  // Written as text because only plain json has a to_json for the role; under ordered_json the
  // library's default would write the enum as an integer, 1 for user.
  out["role"] = std::string(rawValue(message.role));
  out["content"] = message.content;
  if (message.toolName) out["toolName"] = *message.toolName;
  if (message.toolCallID) out["toolCallID"] = uuidText(*message.toolCallID);
  out["createdAt"] = Json(dateJSON(message.createdAt));
  // Converting to Json itself, not to plain json, keeps the nested keys in field order too.
  if (message.photo) out["photo"] = Json(*message.photo);
  if (message.displayText) out["displayText"] = *message.displayText;
  if (message.attachments) out["attachments"] = Json(*message.attachments);
  if (message.earlierChats) out["earlierChats"] = Json(*message.earlierChats);
}

}  // namespace

void to_json(json& out, const MessageAttachment& attachment) { writeAttachment(out, attachment); }
void to_json(nlohmann::ordered_json& out, const MessageAttachment& attachment) { writeAttachment(out, attachment); }

void from_json(const json& in, MessageAttachment& attachment) {
  expectObject(in, "MessageAttachment");
  attachment.name = readString(required(in, "name"), "name");
}

void to_json(json& out, const EarlierChatSource& source) { writeEarlierChat(out, source); }
void to_json(nlohmann::ordered_json& out, const EarlierChatSource& source) { writeEarlierChat(out, source); }

void from_json(const json& in, EarlierChatSource& source) {
  expectObject(in, "EarlierChatSource");
  source.conversationID = readUUID(required(in, "conversationID"), "conversationID");
  source.date = readDate(required(in, "date"), "date");
}

// Plain json sorts its keys, so "attachments" precedes "content" here whatever order writeMessage
// uses.
void to_json(json& out, const ModelMessage& message) { writeMessage(out, message); }
void to_json(nlohmann::ordered_json& out, const ModelMessage& message) { writeMessage(out, message); }

void from_json(const json& in, ModelMessage& message) {
  expectObject(in, "ModelMessage");
  // Decoding into a local leaves `message` untouched if a field throws, and clears optionals that
  // the input lacks.
  ModelMessage result;
  result.id = readUUID(required(in, "id"), "id");
  result.role = required(in, "role").get<MessageRole>();
  result.content = readString(required(in, "content"), "content");
  if (const json* value = optional(in, "toolName")) result.toolName = readString(*value, "toolName");
  if (const json* value = optional(in, "toolCallID")) result.toolCallID = readUUID(*value, "toolCallID");
  result.createdAt = readDate(required(in, "createdAt"), "createdAt");
  if (const json* value = optional(in, "photo")) result.photo = value->get<assistant::PhotoAttachment>();
  if (const json* value = optional(in, "displayText")) result.displayText = readString(*value, "displayText");
  result.attachments = readList<MessageAttachment>(in, "attachments");
  result.earlierChats = readList<EarlierChatSource>(in, "earlierChats");
  message = std::move(result);
}

}  // namespace moravel::assistant

std::size_t std::hash<moravel::assistant::MessageAttachment>::operator()(
    const moravel::assistant::MessageAttachment& attachment) const {
  // Canonically equivalent names are equal, so they must hash alike.
  return std::hash<std::string>{}(moravel::assistant::canonicalForm(attachment.name));
}

std::size_t std::hash<moravel::assistant::EarlierChatSource>::operator()(
    const moravel::assistant::EarlierChatSource& source) const noexcept {
  std::size_t seed = 0;
  // The shifts feed the earlier seed back in, so byte order matters. From seed 0 a zero byte
  // yields the constant itself, so leading zero bytes still change the result.
  auto combine = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  for (auto byte : source.conversationID.bytes()) combine(byte);
  // 0 and -0 are the same instant.
  double seconds = source.date.secondsSinceReferenceDate == 0 ? 0.0 : source.date.secondsSinceReferenceDate;
  combine(std::hash<double>{}(seconds));
  return seed;
}
