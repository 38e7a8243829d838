#pragma once

// The visual continuity check of a long video: the vision-language model describes a
// candidate frame, then judges it against the original and the previous frame on one labelled
// comparison picture. The model is loaded for each check and released before it returns, and
// the check stops whenever free memory falls below its floor.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "assistant/json_value.h"
#include "llm/picture_bitmap.h"
#include "llm/vision_language_model.h"
#include "llm/vision_model_asset.h"
#include "videobase/video_continuity.h"
#include "platform/picture_codec.h"

namespace moravel::models {
class VerificationCache;
}

namespace moravel::longvideo::VideoContinuityObserver {

// An error whose description is shown to the user.
class Failure : public std::exception {
public:
    enum class Kind {
        insufficientMemory,
        backgroundThreadRequired,
        modelUnavailable,
        invalidMilestone,
        unreadableImage,
        incompleteObservation,
    };

    static Failure insufficientMemory(std::int64_t available, std::int64_t required);
    static Failure backgroundThreadRequired() { return Failure(Kind::backgroundThreadRequired); }
    static Failure modelUnavailable() { return Failure(Kind::modelUnavailable); }
    static Failure invalidMilestone() { return Failure(Kind::invalidMilestone); }
    static Failure unreadableImage() { return Failure(Kind::unreadableImage); }
    static Failure incompleteObservation() { return Failure(Kind::incompleteObservation); }

    Kind kind() const { return kind_; }
    std::int64_t available() const { return available_; }  // insufficientMemory
    std::int64_t required() const { return required_; }    // insufficientMemory
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const Failure& a, const Failure& b) {
        return a.kind_ == b.kind_ && a.available_ == b.available_ && a.required_ == b.required_;
    }

private:
    explicit Failure(Kind kind, std::int64_t available = 0, std::int64_t required = 0);

    Kind kind_;
    std::int64_t available_;
    std::int64_t required_;
    std::string description_;
};

// The memory every step of a check keeps free (128 MiB).
inline constexpr std::int64_t memoryFloorBytes = 134'217'728;

// MemAvailable now, 0 when it cannot be read: the probe the media work passes to observe.
std::int64_t availableMemoryNow();

// What stops one observation: the run's cancellation and the first memory shortage. Shared
// with the vision model, whose threads poll shouldStop.
class ObservationStop {
public:
    struct Shortage {
        std::int64_t available = 0;
        std::int64_t required = 0;
        friend bool operator==(const Shortage&, const Shortage&) = default;
    };

    // Empty callbacks read as 0 bytes available and not cancelled.
    ObservationStop(std::function<std::int64_t()> availableBytes, std::function<bool()> isCancelled);

    // Polls both callbacks (outside the lock) and records a cancellation and the first
    // shortage below `required` bytes.
    void check(std::int64_t required);
    // Whether the observation must stop: the run's cancellation is asked every time, the
    // memory floor at most every memoryPollInterval. The model calls this between the nodes
    // of every evaluation, and reading the available memory costs tens of microseconds.
    static constexpr std::chrono::milliseconds memoryPollInterval{10};
    bool shouldStop();
    // Raises runtime::CancellationError when cancelled, else insufficientMemory with the
    // recorded shortage; returns when neither.
    void stopPoint() const;

    bool cancelled() const;
    std::optional<Shortage> shortage() const;

private:
    const std::function<std::int64_t()> availableBytes_;
    const std::function<bool()> isCancelled_;
    mutable std::mutex lock_;
    bool cancelled_ = false;
    std::optional<Shortage> shortage_;
    std::optional<std::chrono::steady_clock::time_point> lastMemoryPoll_;
};

// The judgment prompt's record, written as compact JSON after the prompt's text.
struct Comparison {
    std::string stage;
    std::string identity;
    std::string scene;
    std::string camera;
    std::string expectedCandidate;
    std::optional<VideoSceneState> lastObserved;  // no key when absent
    VideoSceneState candidateObserved;

    friend bool operator==(const Comparison&, const Comparison&) = default;
};
void to_json(nlohmann::json& json, const Comparison& comparison);

// The judgment answer; every key required.
struct Judgment {
    bool identityConsistent = false;
    bool sceneConsistent = false;
    bool stateSatisfied = false;
    double confidence = 0;
    std::string correction;

    friend bool operator==(const Judgment&, const Judgment&) = default;
};
void from_json(const nlohmann::json& json, Judgment& judgment);

// The answer schemas, built once on first use from any thread.
const assistant::JSONValue& describeSchema();
const assistant::JSONValue& judgmentSchema();

std::string describePrompt(VideoContinuityStage stage);
// The eight lines of the judgment text, each ended by a line feed, then the JSON.
std::string judgmentPrompt(std::string_view comparisonJSON);

// Observation pictures, drawn offscreen. Each fails with unreadableImage when a picture has
// no pixels, its bytes do not match its size, or the canvas cannot be made.

// The picture scaled over the whole width × height canvas; transparency shows the grey ground.
llm::PictureBitmap rgbBitmap(const platform::Picture& picture, int width, int height);
// The frame shrunk to at most `maximumEdge` on its longer side; never enlarged.
llm::PictureBitmap describePicture(const platform::Picture& frame, int maximumEdge);
// The side × side picture with the labelled panels CANDIDATE (top), ORIGINAL (bottom left) and
// PREVIOUS (bottom right).
llm::PictureBitmap comparisonImage(int side, const platform::Picture& candidate,
                                   const platform::Picture& original, const platform::Picture& previous);

// The seam to the vision-language model: one answer about one picture under a schema.
class ObservationModel {
public:
    virtual ~ObservationModel() = default;
    virtual llm::VisionLanguageModel::Output generate(std::string_view prompt,
                                                      const llm::PictureBitmap& picture,
                                                      std::int64_t maximumOutputTokens,
                                                      const llm::VisionModelAsset& asset,
                                                      const assistant::JSONValue& schema) = 0;
};

// Loads the model and projector files; throws the vision model's errors or the cancellation.
using ModelLoader = std::function<std::unique_ptr<ObservationModel>(
    const std::filesystem::path& modelFile, const std::filesystem::path& projectorFile,
    std::int64_t contextSize, std::int64_t imageTokenLimit,
    std::shared_ptr<llm::PictureModelCancellation> cancellation)>;

// What observe uses besides its arguments; the defaults are the host's own.
struct Environment {
    const llm::VisionModelAsset* asset = nullptr;   // VisionModelAsset::standard() when null
    models::VerificationCache* verifier = nullptr;  // the shared cache when null
    ModelLoader loadModel;                          // the vision-language model on llama.cpp when empty
};

// The candidate described alone; raises incompleteObservation for an answer that is cut,
// too long, not an object of exactly the five keys, or an opening that did not end "none".
VideoSceneState describe(const platform::Picture& candidate, VideoContinuityStage stage,
                         ObservationModel& model, const llm::VisionModelAsset& asset);

// The judgment answer read into an assessment of `candidateObserved`.
VideoContinuityAssessment judge(std::string_view answerText, const VideoSceneState& candidateObserved);

// One continuity check. Blocks its thread for the whole load, describe and judge, and refuses
// the process's main thread (its first thread, which runs the main loop). `modelsDirectory` is
// the absolute folder in which the asset's model and projector paths lie; `availableBytes`
// returns 0 when memory is unknown (availableMemoryNow). Raises Failure, VideoStoryboardError,
// runtime::CancellationError or an error of the vision model.
VideoContinuityAssessment observe(const platform::Picture& original, const platform::Picture& previous,
                                  const platform::Picture& candidate, const VideoStoryboard& storyboard,
                                  std::int64_t segmentIndex, VideoContinuityStage stage,
                                  const std::optional<VideoSceneState>& lastObserved,
                                  const std::filesystem::path& modelsDirectory,
                                  std::function<std::int64_t()> availableBytes,
                                  std::function<bool()> isCancelled, const Environment& environment = {});

}  // namespace moravel::longvideo::VideoContinuityObserver
