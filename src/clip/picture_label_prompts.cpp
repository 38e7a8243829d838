#include "clip/picture_label_prompts.h"

namespace moravel::clip {

// The one place where the labels' prompts and calibration live. The contrasts of each label
// name the nearest things that are not it (other ages, other clothes) and a few scenes without
// people, so that a picture of something else scores low on every label. Scale 1 and bias 0
// make each label the two-way choice between its prompts and its contrasts at the model's own
// temperature.
const std::vector<LabelPrompts>& pictureLabelPrompts() {
    static const std::vector<LabelPrompts> labels{
        {"swimsuit",
         {"a photo of a person wearing a swimsuit", "a photo of a person in a bikini",
          "a photo of a person in swim trunks"},
         {"a photo of a person wearing everyday clothes", "a photo of a person wearing a coat",
          "a photo of an object", "a photo of a landscape"},
         1.0f,
         0.0f},
        {"sunbathing",
         {"a photo of a person sunbathing", "a photo of a person lying in the sun on a beach towel"},
         {"a photo of a person standing", "a photo of a person sitting indoors", "a photo of an empty beach",
          "a photo of an object"},
         1.0f,
         0.0f},
        {"child",
         {"a photo of a child", "a photo of a young kid"},
         {"a photo of an adult", "a photo of an object", "a photo of an animal", "a photo of a landscape"},
         1.0f,
         0.0f},
        {"baby",
         {"a photo of a baby", "a photo of an infant"},
         {"a photo of a child", "a photo of an adult", "a photo of a doll", "a photo of an object"},
         1.0f,
         0.0f},
        {"teen",
         {"a photo of a teenager", "a photo of a teenage boy or girl"},
         {"a photo of a young child", "a photo of an adult", "a photo of an object"},
         1.0f,
         0.0f},
        {"people",
         {"a photo of a person", "a photo of people", "a photo of a group of people"},
         {"a photo of an object", "a photo of an animal", "a photo of a landscape", "a photo of a building",
          "a drawing of a pattern"},
         1.0f,
         0.0f},
        {"adult",
         {"a photo of an adult", "a photo of a grown man", "a photo of a grown woman"},
         {"a photo of a child", "a photo of a teenager", "a photo of an object", "a photo of a landscape"},
         1.0f,
         0.0f},
    };
    return labels;
}

}  // namespace moravel::clip
