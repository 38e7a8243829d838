#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clip/clip_model.h"
#include "clip/clip_tokenizer.h"
#include "clip/picture_label_prompts.h"
#include "platform/picture_codec.h"

namespace moravel::clip {

// A zero-shot classifier over a CLIP folder: the prompts' text embeddings are computed once,
// when it is made; each picture then costs one pass of the vision tower.
class ClipPictureClassifier {
public:
    using Observations = std::vector<std::pair<std::string, float>>;

    // Loads the model and tokenizer strictly (ClipModelError, nn::UpdateError) and embeds the
    // prompts of `labels`.
    ClipPictureClassifier(const std::filesystem::path& folder, std::vector<LabelPrompts> labels);

    // Each label's confidence in 0–1, in the order of the labels. Callable from any thread; calls
    // run one at a time.
    Observations classify(const platform::Picture& picture) const;

    const ClipModel& model() const { return *model_; }
    const ClipTokenizer& tokenizer() const { return tokenizer_; }

private:
    std::unique_ptr<ClipModel> model_;
    ClipTokenizer tokenizer_;
    std::vector<LabelPrompts> labels_;
    mx::array
        promptEmbeddings_;  // [prompts, projection], unit rows: each label's prompts, then its contrasts
    float logitScale_ = 100.0f;
    mutable std::mutex lock_;
};

// The classifier of the installed folder, loaded on first use and kept until released; a use
// with another folder loads that one instead.
class ResidentPictureClassifier {
public:
    using Clock = std::chrono::steady_clock;

    ClipPictureClassifier::Observations classify(const std::filesystem::path& folder,
                                                 const platform::Picture& picture);
    // Drops the loaded model; a classification that runs keeps its copy until it ends.
    void release();
    // Drops it when unused since `idle` or longer.
    void releaseIdle(Clock::duration idle);
    bool loaded() const;

private:
    mutable std::mutex lock_;
    std::optional<std::filesystem::path> folder_;
    std::shared_ptr<const ClipPictureClassifier> classifier_;
    Clock::time_point lastUse_{};
};

}  // namespace moravel::clip
