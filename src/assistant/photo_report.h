#pragma once

#include <optional>
#include <string>
#include <vector>

#include "assistant/json_coding.h"
#include "assistant/json_value.h"
#include "platform/uuid.h"

// Header-only records that conversation messages carry.
namespace moravel::assistant {

// What a vision pass saw in a photo. Reports arrive ready-made inside chat requests.
struct PhotoReport {
  std::string description;
  std::string answer;
  std::string visibleText;
  std::string recognizedText;
  std::vector<std::string> notes;
  std::string model;
  double seconds = 0;

  // Only the four texts count, by length: a text of spaces is not empty.
  bool isEmpty() const {
    return description.empty() && answer.empty() && visibleText.empty() && recognizedText.empty();
  }

  // Texts compare by canonical equivalence; a NaN `seconds` never compares equal.
  friend bool operator==(const PhotoReport& lhs, const PhotoReport& rhs) {
    using assistant::canonicallyEqual;
    if (!canonicallyEqual(lhs.description, rhs.description) || !canonicallyEqual(lhs.answer, rhs.answer) ||
        !canonicallyEqual(lhs.visibleText, rhs.visibleText) ||
        !canonicallyEqual(lhs.recognizedText, rhs.recognizedText) || lhs.notes.size() != rhs.notes.size()) {
      return false;
    }
    for (std::size_t i = 0; i < lhs.notes.size(); ++i) {
      if (!canonicallyEqual(lhs.notes[i], rhs.notes[i])) return false;
    }
    return canonicallyEqual(lhs.model, rhs.model) && lhs.seconds == rhs.seconds;
  }
};

// A photo carried by a conversation message.
struct PhotoAttachment {
  platform::UUID id;
  std::optional<PhotoReport> report;  // absent when there is no look result

  friend bool operator==(const PhotoAttachment&, const PhotoAttachment&) = default;
};

// Written in the order of the fields, whichever JSON type holds the result.
template <class Json>
void writePhotoReport(Json& json, const PhotoReport& report) {
  using namespace json_coding;
  json = Json::object();
  json["description"] = report.description;
  json["answer"] = report.answer;
  json["visibleText"] = report.visibleText;
  json["recognizedText"] = report.recognizedText;
  json["notes"] = report.notes;
  json["model"] = report.model;
  json["seconds"] = Json(numberJSON(report.seconds));
}

inline void to_json(nlohmann::json& json, const PhotoReport& report) { writePhotoReport(json, report); }
inline void to_json(nlohmann::ordered_json& json, const PhotoReport& report) { writePhotoReport(json, report); }

inline void from_json(const nlohmann::json& json, PhotoReport& report) {
  using namespace json_coding;
  expectObject(json, "PhotoReport");
  PhotoReport result;
  result.description = readString(required(json, "description"), "description");
  result.answer = readString(required(json, "answer"), "answer");
  result.visibleText = readString(required(json, "visibleText"), "visibleText");
  result.recognizedText = readString(required(json, "recognizedText"), "recognizedText");
  const auto& notes = required(json, "notes");
  if (!notes.is_array()) throw assistant::JSONValueError("notes: expected an array");
  for (const auto& note : notes) result.notes.push_back(readString(note, "notes"));
  result.model = readString(required(json, "model"), "model");
  result.seconds = readDouble(required(json, "seconds"), "seconds");
  report = std::move(result);
}

template <class Json>
void writePhotoAttachment(Json& json, const PhotoAttachment& photo) {
  using namespace json_coding;
  json = Json::object();
  json["id"] = uuidText(photo.id);
  if (photo.report) json["report"] = Json(*photo.report);
}

inline void to_json(nlohmann::json& json, const PhotoAttachment& photo) { writePhotoAttachment(json, photo); }
inline void to_json(nlohmann::ordered_json& json, const PhotoAttachment& photo) { writePhotoAttachment(json, photo); }

inline void from_json(const nlohmann::json& json, PhotoAttachment& photo) {
  using namespace json_coding;
  expectObject(json, "PhotoAttachment");
  PhotoAttachment result;
  result.id = readUUID(required(json, "id"), "id");
  if (const auto* report = optional(json, "report")) result.report = report->get<PhotoReport>();
  photo = std::move(result);
}

}  // namespace moravel::assistant
