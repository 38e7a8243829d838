#pragma once

// The first frame of a video file as a picture, as a player would show it at time zero.

#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/picture_codec.h"

namespace moravel::longvideo {

class VideoFrameReadError : public std::runtime_error {
public:
    explicit VideoFrameReadError(const std::string& what) : std::runtime_error(what) {}
};

// The frame shown at time zero of the MP4's first video track, RGB, turned by the track's
// display matrix when it names a quarter turn or a half turn. Sides above 16,384 and files
// whose first frame does not appear within their first 1,024 packets are refused. Throws
// VideoFrameReadError.
platform::Picture readFirstVideoFrame(const std::filesystem::path& file);

}  // namespace moravel::longvideo
