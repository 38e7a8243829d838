/*
 * Scores a picture against labels by comparing its image embedding with text embeddings made once,
 * in the constructor. Each label turns its stretch of scaled cosines into a confidence, so the
 * order in which the constructor lays out prompts and contrasts must match the order in which
 * classify walks them. The resident holder loads a classifier on demand, swaps it when the folder
 * changes and shares it by reference count, so dropping it leaves a running call intact.
 */
#include "clip/clip_picture_classifier.h"

#include <cmath>

#include "clip/clip_error.h"
#include "clip/clip_pixels.h"

namespace moravel::clip {
namespace {

mx::array unitRows(const mx::array& x) {
    return mx::divide(x, mx::sqrt(mx::sum(mx::square(x), -1, true)));
}

// log(mean(exp(v))) of a span, stable.
double logMeanExp(const float* values, std::size_t count) {
    // Subtracting the largest value keeps the exponents at or below 0, so exp cannot overflow. The
    // span must hold at least one value, which the constructor ensures by refusing empty prompt
    // lists. Two values of 20 give 20 + log(2 / 2) = 20, so a longer list gains nothing by its
    // length.
    double top = values[0];
    for (std::size_t i = 1; i < count; ++i) top = std::max(top, static_cast<double>(values[i]));
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += std::exp(values[i] - top);
    return top + std::log(sum / count);
}

}  // namespace

ClipPictureClassifier::ClipPictureClassifier(const std::filesystem::path& folder,
                                             std::vector<LabelPrompts> labels)
    : model_(ClipModel::load(folder)),
      tokenizer_(folder, model_->configuration().context),
      labels_(std::move(labels)),
      promptEmbeddings_(mx::zeros({0})) {
    if (tokenizer_.idLimit() > model_->configuration().vocabulary)
        throw ClipModelError("the tokenizer's ids reach past the model's vocabulary");
    std::vector<std::vector<std::int32_t>> rows;
    for (const auto& label : labels_) {
        if (label.prompts.empty() || label.contrasts.empty())
            throw std::invalid_argument("ClipPictureClassifier: a label without prompts or contrasts");
        for (const auto& prompt : label.prompts) rows.push_back(tokenizer_.encode(prompt));
        for (const auto& prompt : label.contrasts) rows.push_back(tokenizer_.encode(prompt));
    }
    if (rows.empty()) throw std::invalid_argument("ClipPictureClassifier: no labels");
    promptEmbeddings_ = unitRows(model_->textEmbeddings(rows, tokenizer_.endId()));
    // MLX is lazy: without this the text pass would be put off until the first picture.
    mx::eval(promptEmbeddings_);
    logitScale_ = model_->logitScale();
}

ClipPictureClassifier::Observations ClipPictureClassifier::classify(const platform::Picture& picture) const {
    std::lock_guard guard(lock_);
    const mx::array pixels = clipPixels(picture, model_->configuration().imageSize);
    const mx::array image = unitRows(model_->imageEmbeddings(pixels));
    mx::array logits =
        mx::multiply(mx::matmul(image, mx::transpose(promptEmbeddings_)), mx::array(logitScale_));
    logits = mx::reshape(logits, {-1});
    mx::eval(logits);
    const float* values = logits.data<float>();
    Observations out;
    out.reserve(labels_.size());
    std::size_t at = 0;
    for (const auto& label : labels_) {
        const double positive = logMeanExp(values + at, label.prompts.size());
        at += label.prompts.size();
        const double contrast = logMeanExp(values + at, label.contrasts.size());
        at += label.contrasts.size();
        // With scale 1 and bias 0, a positive of 25 against a contrast of 23 gives z = 2 and a
        // confidence of about 0.88.
        const double z = label.scale * (positive - contrast) + label.bias;
        out.emplace_back(label.identifier, static_cast<float>(1.0 / (1.0 + std::exp(-z))));
    }
    return out;
}

ClipPictureClassifier::Observations ResidentPictureClassifier::classify(const std::filesystem::path& folder,
                                                                        const platform::Picture& picture) {
    std::shared_ptr<const ClipPictureClassifier> classifier;
    {
        // Held while a model loads, so that two jobs never load it twice.
        std::lock_guard guard(lock_);
        if (!classifier_ || folder_ != folder) {
            // Lets go of the old model before the new one loads, so this holder never keeps both.
            // If loading throws, the empty pointer makes the next call try again.
            classifier_.reset();
            classifier_ = std::make_shared<ClipPictureClassifier>(folder, pictureLabelPrompts());
            folder_ = folder;
        }
        classifier = classifier_;
        lastUse_ = Clock::now();
    }
    // Runs outside the holder's lock, so release and loaded need not wait for it; the local
    // pointer keeps the model alive.
    auto observations = classifier->classify(picture);
    std::lock_guard guard(lock_);
    lastUse_ = Clock::now();
    return observations;
}

void ResidentPictureClassifier::release() {
    std::shared_ptr<const ClipPictureClassifier> dropped;
    // Declared after dropped, so the lock is let go first and the model is destroyed outside it.
    std::lock_guard guard(lock_);
    dropped = std::move(classifier_);
    folder_.reset();
}

void ResidentPictureClassifier::releaseIdle(Clock::duration idle) {
    std::lock_guard guard(lock_);
    if (classifier_ && Clock::now() - lastUse_ >= idle) {
        classifier_.reset();
        folder_.reset();
    }
}

bool ResidentPictureClassifier::loaded() const {
    std::lock_guard guard(lock_);
    return classifier_ != nullptr;
}

}  // namespace moravel::clip
