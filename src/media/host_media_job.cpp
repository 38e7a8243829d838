/*
 * Holds the rules of a media job that need no disk or network: how progress and files are merged,
 * which waiting job goes next, how a job gets its id, and how its record is written and read.
 * Events change a job only while it is running, and replayEvents turns its stored state back into
 * the events a newly attached phone needs. encodeJobRecord and decodeJobRecord are a pair: a field
 * added to one has to be handled in the other. Reading is strict and throws on a missing required
 * field or a wrong type.
 */
#include "media/host_media_job.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

namespace moravel::media {
namespace {

using nlohmann::json;

// Does not return, which is what lets the callers below use the value right after the check
// without an else.
[[noreturn]] void unreadable(const std::string& why) {
    throw std::runtime_error("unreadable job record: " + why);
}

// Only a missing key fails here. A null passes and is left to the caller's type check.
const json& required(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end()) unreadable(std::string("no ") + key);
    return *found;
}

// Absent and null both mean no value.
const json* optional(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

std::string stringOf(const json& value, const char* key) {
    if (!value.is_string()) unreadable(std::string(key) + " is not a string");
    return value.get<std::string>();
}

// A number written with a fraction, such as 3.0, is refused too, because the parser stores it as
// floating point.
std::int64_t integerOf(const json& value, const char* key) {
    if (!value.is_number_integer()) unreadable(std::string(key) + " is not an integer");
    return value.get<std::int64_t>();
}

UUID uuidOf(const json& value, const char* key) {
    auto id = UUID::parse(stringOf(value, key));
    if (!id) unreadable(std::string(key) + " is not a UUID");
    return *id;
}

// Checks only the outer shape; the fields of each entry are left to the HostFileInfo conversion.
std::vector<HostFileInfo> filesOf(const json& value, const char* key) {
    if (!value.is_array()) unreadable(std::string(key) + " is not an array");
    std::vector<HostFileInfo> files;
    for (const auto& item : value) {
        if (!item.is_object()) unreadable(std::string(key) + " holds a non-object");
        files.push_back(item.get<HostFileInfo>());
    }
    return files;
}

json progressJSON(const HostMediaJob::Progress& progress) {
    json object = {{"fraction", progress.fraction}};
    // Unset values are left out instead of written as null; progressOf reads a missing key as no
    // value.
    if (progress.part) object["part"] = *progress.part;
    if (progress.parts) object["parts"] = *progress.parts;
    if (progress.note) object["note"] = *progress.note;
    return object;
}

HostMediaJob::Progress progressOf(const json& value) {
    if (!value.is_object()) unreadable("progress is not an object");
    HostMediaJob::Progress progress;
    const auto& fraction = required(value, "fraction");
    // Any number will do, since a whole value such as 1 may be stored as an integer.
    if (!fraction.is_number()) unreadable("fraction is not a number");
    progress.fraction = fraction.get<double>();
    if (auto* part = optional(value, "part")) progress.part = integerOf(*part, "part");
    if (auto* parts = optional(value, "parts")) progress.parts = integerOf(*parts, "parts");
    if (auto* note = optional(value, "note")) progress.note = stringOf(*note, "note");
    return progress;
}

}  // namespace

// Merges a report into the job and returns the merged state, not the report. The fraction is cut
// to 0 to 1 and does not go back: at 0.6, a report of 0.4 with a new note keeps 0.6 and takes the
// note, and a report of 1.3 gives 1. Part, parts and note are replaced only when the report has
// them. A finished job is left alone and gives no value.
std::optional<HostMediaJob::Progress> HostMediaJob::applyProgress(const Progress& report) {
    if (isFinished()) return std::nullopt;
    double fraction = report.fraction;
    // The test includes zero so that a negative zero also becomes a plain 0.
    if (fraction <= 0) fraction = 0;
    if (fraction > 1) fraction = 1;
    // A NaN compares false and leaves the old value.
    if (progress.fraction <= fraction) progress.fraction = fraction;
    if (report.part) progress.part = report.part;
    if (report.parts) progress.parts = report.parts;
    if (report.note) progress.note = report.note;
    return progress;
}

// A file name occurs once in the list: a new file of the same name replaces the old entry and goes
// to the end, so adding a to [a, b] gives [b, a]. Returns false, with nothing changed, once the
// job is finished.
bool HostMediaJob::addFile(const HostFileInfo& info) {
    if (isFinished()) return false;
    std::erase_if(files, [&](const HostFileInfo& file) { return file.name == info.name; });
    files.push_back(info);
    return true;
}

std::string_view rawValue(HostMediaJob::Phase phase) {
    switch (phase) {
        case HostMediaJob::Phase::running:
            return "running";
        case HostMediaJob::Phase::succeeded:
            return "succeeded";
        case HostMediaJob::Phase::failed:
            return "failed";
    }
    // Reached only by a value outside the enum; it counts as failed so that the record still holds
    // a phase that can be parsed.
    return "failed";
}

std::optional<HostMediaJob::Phase> parseHostMediaJobPhase(std::string_view raw) {
    if (raw == "running") return HostMediaJob::Phase::running;
    if (raw == "succeeded") return HostMediaJob::Phase::succeeded;
    if (raw == "failed") return HostMediaJob::Phase::failed;
    return std::nullopt;
}

// The order matters to the receiver: progress first, then the files in stored order, and the done
// event last. A running job gets no done event, since that one is still to come.
std::vector<HostMediaJobEvent> replayEvents(const HostMediaJob& job) {
    std::vector<HostMediaJobEvent> events{HostMediaJobEvent::progressEvent(job.progress)};
    for (const auto& file : job.files) events.push_back(HostMediaJobEvent::fileEvent(file));
    if (job.phase == HostMediaJob::Phase::succeeded)
        events.push_back(HostMediaJobEvent::doneEvent(true, std::nullopt));
    if (job.phase == HostMediaJob::Phase::failed)
        events.push_back(HostMediaJobEvent::doneEvent(false, job.error));
    return events;
}

// Takes the first entry that is not a video, and a video only when nothing else waits; within each
// group the order of arrival holds. Waiting video A, image B, video C, image D come out as B, D,
// A, C.
std::optional<UUID> HostMediaQueue::next() {
    if (waiting.empty()) return std::nullopt;
    auto chosen = std::find_if(waiting.begin(), waiting.end(),
                               [](const Entry& entry) { return entry.kind != HostJobKind::videoGenerate; });
    if (chosen == waiting.end()) chosen = waiting.begin();
    // Copied out before the erase, which invalidates the iterator.
    const UUID id = chosen->id;
    waiting.erase(chosen);
    return id;
}

// Matches the choice in next(): a running video gives way only to a job of another kind, which
// next() would then pick. A waiting video does not interrupt it, and jobs of other kinds are not
// paused.
bool HostMediaQueue::shouldPause(HostJobKind running) const {
    return running == HostJobKind::videoGenerate &&
           std::any_of(waiting.begin(), waiting.end(),
                       [](const Entry& entry) { return entry.kind != HostJobKind::videoGenerate; });
}

// An id that is not waiting is ignored.
void HostMediaQueue::remove(const UUID& id) {
    std::erase_if(waiting, [&](const Entry& entry) { return entry.id == id; });
}

std::string_view rawValue(HostEditEngine engine) {
    return engine == HostEditEngine::lance ? "lance" : "bonsai";
}

std::optional<HostEditEngine> parseHostEditEngine(std::string_view raw) {
    if (raw == "lance") return HostEditEngine::lance;
    if (raw == "bonsai") return HostEditEngine::bonsai;
    return std::nullopt;
}

// Goes by the text after the last dot, in any letter case, so "a.b.PNG" is image/png. A name with
// no dot, or with nothing after it, gets the general binary type.
std::string mediaMimeType(std::string_view name) {
    const auto dot = name.rfind('.');
    std::string extension;
    if (dot != std::string_view::npos) {
        for (char c : name.substr(dot + 1))
            extension.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    if (extension == "png") return "image/png";
    if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
    if (extension == "heic") return "image/heic";
    if (extension == "mp4") return "video/mp4";
    if (extension == "json") return "application/json";
    return "application/octet-stream";
}

// The same client and phone id give the same result every time, so the id can be worked out again
// after a restart. Changing the prefix or the order of the parts would cut stored jobs off from
// their ids.
UUID scopedJobId(const UUID& client, const UUID& phoneRequestId) {
    // A name-based id over both, apart from every other such id of the host by its prefix.
    static constexpr std::string_view prefix = "media job";
    // 41 bytes in all: the 9 of the prefix, then 16 of the client at offset 9 and 16 of the
    // phone's id at offset 25. The fixed widths keep two different pairs from forming the same
    // input.
    std::array<unsigned char, prefix.size() + 32> input{};
    std::copy(prefix.begin(), prefix.end(), input.begin());
    std::copy(client.bytes().begin(), client.bytes().end(), input.begin() + prefix.size());
    std::copy(phoneRequestId.bytes().begin(), phoneRequestId.bytes().end(), input.begin() + prefix.size() + 16);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("scopedJobId: SHA-256 failed");
    UUID::Bytes bytes{};
    // Keeps the first 16 of the digest's 32 bytes.
    std::copy(digest, digest + bytes.size(), bytes.begin());
    // Only the high half of the byte is replaced: 0x3C becomes 0x8C.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x80);  // version 8: custom
    // Sets the top two bits to 10, the standard UUID variant: 0xFF becomes 0xBF.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return UUID(bytes);
}

// Optional fields are left out when unset, and decodeJobRecord then keeps the defaults of a new
// job. Throws on a non-finite number, and dump() throws on text that is not valid UTF-8.
std::string encodeJobRecord(const HostMediaJob& job) {
    json object;
    object["requestId"] = job.requestId.uuidString();
    object["clientId"] = job.clientId.uuidString();
    if (job.phoneRequestId) object["phoneRequestId"] = job.phoneRequestId->uuidString();
    object["kind"] = job.kind;
    object["params"] = job.params;
    if (job.instruction) object["instruction"] = *job.instruction;
    object["startsFromPhoto"] = job.startsFromPhoto;
    if (job.storyboard) object["storyboard"] = *job.storyboard;
    object["inputs"] = job.inputs;
    object["createdAt"] = job.createdAt.secondsSinceReferenceDate;
    object["phase"] = rawValue(job.phase);
    object["progress"] = progressJSON(job.progress);
    object["files"] = job.files;
    if (job.error) object["error"] = *job.error;
    object["attempts"] = job.attempts;
    // Written only when above zero; the reader treats a missing key as no interruptions recorded.
    if (job.interruptions > 0) object["interruptions"] = job.interruptions;
    // A non-finite number cannot be written: dump() would write null and the record would
    // no longer read back.
    if (!std::isfinite(job.createdAt.secondsSinceReferenceDate) || !std::isfinite(job.progress.fraction))
        throw std::runtime_error("job record holds a non-finite number");
    return object.dump();
}

// Throws on text that is not JSON, a missing required key, a wrong type, or an unknown kind or
// phase, so no half-read job is returned. Keys it does not know are ignored.
HostMediaJob decodeJobRecord(std::string_view text) {
    const json object = json::parse(text);
    if (!object.is_object()) unreadable("not an object");
    HostMediaJob job;
    job.requestId = uuidOf(required(object, "requestId"), "requestId");
    job.clientId = uuidOf(required(object, "clientId"), "clientId");
    if (auto* phoneId = optional(object, "phoneRequestId")) job.phoneRequestId = uuidOf(*phoneId, "phoneRequestId");
    auto kind = wire::parseHostJobKind(stringOf(required(object, "kind"), "kind"));
    if (!kind) unreadable("unknown kind");
    job.kind = *kind;
    // Required, but not checked for being an object here; code that uses the params has to cope
    // with other shapes.
    job.params = required(object, "params").get<assistant::JSONValue>();
    if (auto* instruction = optional(object, "instruction"))
        job.instruction = stringOf(*instruction, "instruction");
    const auto& fromPhoto = required(object, "startsFromPhoto");
    if (!fromPhoto.is_boolean()) unreadable("startsFromPhoto is not a boolean");
    job.startsFromPhoto = fromPhoto.get<bool>();
    if (auto* storyboard = optional(object, "storyboard")) {
        if (!storyboard->is_object()) unreadable("storyboard is not an object");
        job.storyboard = storyboard->get<wire::VideoStoryboard>();
    }
    job.inputs = filesOf(required(object, "inputs"), "inputs");
    const auto& created = required(object, "createdAt");
    if (!created.is_number()) unreadable("createdAt is not a number");
    // The same unit as in encodeJobRecord, seconds since the reference date, with no conversion on
    // either side.
    job.createdAt = assistant::Date{created.get<double>()};
    auto phase = parseHostMediaJobPhase(stringOf(required(object, "phase"), "phase"));
    if (!phase) unreadable("unknown phase");
    job.phase = *phase;
    job.progress = progressOf(required(object, "progress"));
    job.files = filesOf(required(object, "files"), "files");
    if (auto* error = optional(object, "error")) job.error = stringOf(*error, "error");
    // Unlike interruptions, this key must be present, as the writer puts it into every record.
    job.attempts = integerOf(required(object, "attempts"), "attempts");
    if (auto* interruptions = optional(object, "interruptions"))
        job.interruptions = integerOf(*interruptions, "interruptions");
    return job;
}

}  // namespace moravel::media
