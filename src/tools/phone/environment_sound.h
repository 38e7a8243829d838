#pragma once

#include <array>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "assistant/date.h"
#include "platform/uuid.h"
#include "runtime/main_executor.h"
#include "tools/raw_enum.h"

// Sounds that the phone hears around the user, handed to the rest of its app on the main
// thread. The host carries the records; it detects and publishes nothing.
namespace moravel::tools {

enum class EnvironmentSoundKind {
    doorbell,
    knocking,
    alarm,
    dogBarking,
    babyCrying,
    waterRunning,
    music,
    speech
};

template <>
struct EnumRawValues<EnvironmentSoundKind> {
    static constexpr std::array<std::string_view, 8> values{
        "doorbell", "knocking", "alarm", "dog_barking", "baby_crying", "water_running", "music", "speech"};
};

struct EnvironmentSoundEvent {
    platform::UUID id;
    EnvironmentSoundKind kind = EnvironmentSoundKind::doorbell;
    double confidence = 0;
    assistant::Date detectedAt;

    friend bool operator==(const EnvironmentSoundEvent&, const EnvironmentSoundEvent&) = default;
};

// The kind as its raw value; an unknown text fails. Events as {"id","kind","confidence",
// "detectedAt"}; other keys are ignored, a missing or mistyped one fails.
void to_json(nlohmann::json& json, EnvironmentSoundKind kind);
void from_json(const nlohmann::json& json, EnvironmentSoundKind& kind);
void to_json(nlohmann::ordered_json& json, const EnvironmentSoundEvent& event);
void from_json(const nlohmann::json& json, EnvironmentSoundEvent& event);

// Used on the main thread only.
struct EnvironmentSoundEventBus {
    explicit EnvironmentSoundEventBus(std::shared_ptr<runtime::MainExecutor> main) : main(std::move(main)) {}

    std::shared_ptr<runtime::MainExecutor> main;
    std::unordered_map<platform::UUID, std::function<void(const EnvironmentSoundEvent&)>> handlers;
    std::vector<EnvironmentSoundEvent> recentEvents;
};

// One handler's registration. When it ends, on any thread, its handler is removed on the
// main thread; the queued removal keeps the bus alive until it has run.
class EnvironmentSoundSubscription {
public:
    EnvironmentSoundSubscription(platform::UUID id, std::shared_ptr<EnvironmentSoundEventBus> bus)
        : id(id), bus(std::move(bus)) {}
    EnvironmentSoundSubscription(const EnvironmentSoundSubscription&) = delete;
    EnvironmentSoundSubscription& operator=(const EnvironmentSoundSubscription&) = delete;
    ~EnvironmentSoundSubscription();

    const platform::UUID id;
    const std::shared_ptr<EnvironmentSoundEventBus> bus;
};

}  // namespace moravel::tools
