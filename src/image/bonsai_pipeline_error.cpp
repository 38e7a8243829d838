/*
 * Turns a failure code and its values into one finished sentence, built once in the constructor.
 * The static factories in the header are the way in, and what() and description() then return the
 * stored text without building anything.
 */
#include "image/bonsai_pipeline_error.h"

namespace moravel::image {

BonsaiPipelineError::BonsaiPipelineError(Code code, std::string text, int first, int second)
    : code_(code), text_(std::move(text)), first_(first), second_(second) {
    // By now text has been moved into text_, so the cases may read only first and second.
    switch (code) {
        case Code::missingFile:
            description_ =
                "A file needed for photo magic is missing. Delete the photo magic files in Settings › "
                "Drawing and "
                "download them again.";
            break;
        case Code::invalidSize:
            // invalidSize(250, 512) begins "Image size 250×512 is not supported".
            description_ = "Image size " + std::to_string(first) + "×" + std::to_string(second) +
                           " is not supported; both sides must be multiples of 16 between 256 and 1024.";
            break;
        case Code::invalidSteps:
            description_ = "Step count " + std::to_string(first) + " is not supported.";
            break;
        case Code::unexpectedQuantization:
            description_ =
                "The photo magic files are not in the expected format. Delete them in Settings › Drawing and "
                "download them again.";
            break;
        case Code::invalidReference:
            description_ = "The photo could not be read.";
            break;
    }
}

}  // namespace moravel::image
