/*
 * Builds the log text once in the constructor and keeps it in the object, so what() can return a
 * stable pointer without allocating or throwing.
 */
#include "video/ltx_video_error.h"

namespace moravel::video {

const std::string& LTXVideoError::description() {
    static const std::string sentence = "The operation could not be completed.";
    return sentence;
}

LTXVideoError::LTXVideoError(Case kind, std::string text) : kind_(kind), text_(std::move(text)) {
    what_ = description() + " (LTXVideoError." +
            (kind_ == Case::missingWeight ? "missingWeight" : "invalidRequest") + ": " + text_ + ")";
}

}  // namespace moravel::video
