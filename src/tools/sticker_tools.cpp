/*
 * Defines image.sticker, the single tool of the sticker family, for the tool catalog. Its list of
 * required properties is empty, so a call without arguments fits the schema. provideToolFamilies
 * registers the list function under ToolFamily::sticker.
 */
#include "tools/sticker_tools.h"

#include "tools/family_schema.h"

namespace moravel::tools {

using assistant::ToolRisk;
using detail::makeDefinition;

// Callers get a reference to a static list, which is built at the first call, by one thread even
// if several arrive together, and stays until the program ends.
const std::vector<assistant::ToolDefinition>& stickerToolDefinitions() {
    // The picture values come from rawValues<StickerSource>(), so a new source reaches the schema
    // by itself, but the sentence that explains the values has to be changed by hand. The 48 for
    // image lies above the 40 characters of the example name: 36 for the UUID and 4 for ".png".
    static const std::vector<assistant::ToolDefinition> tools{makeDefinition(
        "image.sticker",
        "Make a sticker from a picture in this conversation on this iPhone: the subject (a person, pet or "
        "object) is "
        "cut out of its background into a transparent picture with a white border, ready to save or paste "
        "into "
        "Messages. Works on a picture you made, a photo the user attached, or a frame of a video. Every "
        "argument is "
        "optional; called with none, the newest picture or photo is used. Takes about a second; the sticker "
        "is shown "
        "to the user in the chat, so do not describe it at length afterwards. Not for drawing a new picture.",
        ToolRisk::readOnly, {},
        {{"picture", assistant::enumPropertySchema(
                         "Which picture: latest (default, the newest picture or photo), drawing (the newest "
                         "picture you made), "
                         "photo (the newest photo the user attached) or video (a frame of the newest video).",
                         rawValues<StickerSource>())},
         {"image",
          assistant::stringPropertySchema(
              "Optional: one exact picture or video from an earlier result in this conversation, by its file "
              "name (for example 1F0C2A9E-3B7D-4C1E-9A55-0D2B6C8E4F10.png). Overrides picture.",
              48, false)},
         {"at",
          detail::boundedSchema(
              "number", "For a video: the second of the frame to use. Defaults to the middle of the video.",
              0, 600)},
         {"outline",
          detail::booleanSchema("false for a plain cutout without the white border. Defaults to true.")}})};
    return tools;
}

}  // namespace moravel::tools
