#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace moravel::longvideo {

// Joins MP4 files into one MP4 by copying their compressed video frames: no decoding, no
// re-encoding. The pieces must share codec, size and encoder set-up, as the frame writer's
// segment files do.
namespace VideoAssembler {

struct Piece {
    std::filesystem::path url;
    std::optional<std::int64_t> frames;  // frames kept from the start; none keeps them all

    friend bool operator==(const Piece&, const Piece&) = default;
};

class AssemblerError : public std::exception {
public:
    enum class Case {
        noVideoTrack,       // url: the piece has no video track
        exportFailed,       // text: "no track", "no export session", or the muxer's account
        unreadablePiece,    // url, text: the piece is damaged, not an MP4 or has no usable duration
        incompatiblePiece,  // url: its codec, size or codec set-up differs from the first piece's
    };

    AssemblerError(Case c, std::filesystem::path url, std::string text);

    Case errorCase() const { return case_; }
    const std::filesystem::path& url() const { return url_; }
    const std::string& text() const { return text_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Case case_;
    std::filesystem::path url_;
    std::string text_;
    std::string message_;
};

// Joins the pieces in order into `url` and returns the number of frames in the result. Each
// piece contributes round(duration × frameRate) frames (halves away from zero), or `frames`
// when that is smaller; a piece that keeps none is skipped. The result keeps the display
// matrix (orientation) of the first piece that contributed. Every piece is checked before
// anything is written; the result goes to a hidden temporary file beside `url` and replaces
// it only when complete, so an older file at `url` survives every failure. Blocking;
// `isCancelled` is polled between pieces and packets (runtime::CancellationError). File
// errors are std::filesystem::filesystem_error.
std::int64_t assemble(const std::vector<Piece>& pieces, std::int32_t frameRate,
                      const std::filesystem::path& url, const std::function<bool()>& isCancelled = {});

}  // namespace VideoAssembler
}  // namespace moravel::longvideo
