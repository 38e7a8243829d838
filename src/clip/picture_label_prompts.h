#pragma once

#include <string>
#include <vector>

namespace moravel::clip {

// How one label is judged: the picture's likeness to the label's prompts against its likeness
// to contrasting prompts that describe what the picture would otherwise show. With L the
// log-mean-exp of the model's scaled similarities to a prompt set, the confidence is
// sigmoid(scale · (L(prompts) − L(contrasts)) + bias): a probability of this label alone, not a
// share of a softmax across unrelated labels.
struct LabelPrompts {
    std::string identifier;
    std::vector<std::string> prompts;
    std::vector<std::string> contrasts;
    float scale = 1.0f;
    float bias = 0.0f;
};

// The labels that the picture-safety result check reads, with their prompts and calibration.
const std::vector<LabelPrompts>& pictureLabelPrompts();

}  // namespace moravel::clip
