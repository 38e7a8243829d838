/*
 * Turns a model's tool call into the request the media work understands. The call's name picks
 * between picture and video decoding, and the kind of request that comes out of the decoding picks
 * the ask to build. Small switches translate aspects and motions into the media types and aspects
 * into pixel sizes.
 */
#include "longvideo/media_asks.h"

#include "tools/picture_arguments.h"
#include "tools/video_arguments.h"

namespace moravel::longvideo {

using tools::ImageAspect;
using tools::LivingPhotoMotion;
using tools::LivingPhotoRequest;
using tools::VideoArguments;
using tools::VideoGenerationRequest;

namespace {

using media::PictureDimensions;

// Bonsai, Lance and every edit draw at the aspect's own size.
PictureDimensions aspectSize(ImageAspect aspect) {
    switch (aspect) {
        case ImageAspect::portrait:
            return {416, 624};
        case ImageAspect::landscape:
            return {624, 416};
        case ImageAspect::square:
            // Square leaves the switch and shares the final return, so the function has a result
            // for every value; the switches below are built the same way.
            break;
    }
    return {512, 512};
}

// SANA-Sprint draws at the size class; a request without one is drawn large.
PictureDimensions sanaSize(ImageAspect aspect, std::optional<tools::PictureSize> size) {
    struct Row {
        PictureDimensions square, portrait, landscape;
    };
    static constexpr Row small{{512, 512}, {416, 640}, {640, 416}};
    static constexpr Row medium{{768, 768}, {640, 960}, {960, 640}};
    static constexpr Row large{{1024, 1024}, {832, 1248}, {1248, 832}};
    // No size and the large size share a row, and what is neither large nor medium is small. A
    // medium portrait gives 640 by 960, and a landscape without a size 1248 by 832.
    const Row& row = !size || *size == tools::PictureSize::large ? large
                     : *size == tools::PictureSize::medium       ? medium
                                                                 : small;
    switch (aspect) {
        case ImageAspect::portrait:
            return row.portrait;
        case ImageAspect::landscape:
            return row.landscape;
        case ImageAspect::square:
            break;
    }
    return row.square;
}

// Translated case by case rather than by casting, so the two enums need not list their values in
// the same order.
media::LivingPhotoMotion motion(LivingPhotoMotion motion) {
    switch (motion) {
        case LivingPhotoMotion::sway:
            return media::LivingPhotoMotion::sway;
        case LivingPhotoMotion::push:
            return media::LivingPhotoMotion::push;
        case LivingPhotoMotion::orbit:
            break;
    }
    return media::LivingPhotoMotion::orbit;
}

media::VideoAsk::Aspect videoAspect(ImageAspect aspect) {
    switch (aspect) {
        case ImageAspect::portrait:
            return media::VideoAsk::Aspect::portrait;
        case ImageAspect::landscape:
            return media::VideoAsk::Aspect::landscape;
        case ImageAspect::square:
            break;
    }
    return media::VideoAsk::Aspect::square;
}

}  // namespace

media::MediaAsk mediaAsk(const assistant::ToolCall& call) {
    // Any other name is decoded as a video call.
    if (call.name == "image.generate" || call.name == "image.edit") {
        auto arguments = tools::ImageArguments::decode(call);
        // The decoded value decides, not the name of the call. An edit carries no size here;
        // editSize works one out from the picture's dimensions.
        if (auto* edit = std::get_if<tools::ImageEditRequest>(&arguments.value))
            return media::PictureEditAsk{std::move(edit->instruction), edit->seed};
        auto& drawing = std::get<tools::ImageGenerationRequest>(arguments.value);
        // Both sizes travel with the ask, one for each way of drawing. A square without a size
        // carries 512 by 512 and 1024 by 1024.
        return media::PictureDrawingAsk{std::move(drawing.prompt), drawing.seed, aspectSize(drawing.aspect),
                                        sanaSize(drawing.aspect, drawing.size)};
    }
    auto arguments = VideoArguments::init(call);
    media::VideoAsk ask;
    if (const auto* animate = std::get_if<LivingPhotoRequest>(&arguments.value)) {
        ask.videoCase = media::VideoAsk::Case::animate;
        ask.motion = motion(animate->motion);
        ask.seconds = static_cast<int>(animate->seconds);
    } else if (auto* generate = std::get_if<VideoGenerationRequest>(&arguments.value)) {
        // Taken by a non-const pointer, because the prompt is moved out of the arguments.
        ask.videoCase = media::VideoAsk::Case::generate;
        ask.description = std::move(generate->prompt);
        // Only whether a picture was named is passed on, not which one.
        ask.namesPicture = generate->picture.has_value();
        ask.extendsLatest = generate->extendsLatest;
        ask.aspect = videoAspect(generate->aspect);
        ask.seconds = static_cast<int>(generate->seconds);
    } else {
        // What is neither of the two requests above is an edit; the other fields of the ask keep
        // their defaults.
        ask.videoCase = media::VideoAsk::Case::edit;
    }
    return ask;
}

media::PictureDimensions editSize(std::int64_t width, std::int64_t height) {
    // The picture's own size is not kept: the result is 512 by 512, 416 by 624 or 624 by 416,
    // whichever belongs to the nearest aspect.
    return aspectSize(ImageAspect::nearest(width, height));
}

}  // namespace moravel::longvideo
