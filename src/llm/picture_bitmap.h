#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

namespace moravel::llm {

// The upright, downscaled RGB picture a vision model takes: rows top to bottom, three bytes
// (red, green, blue) per pixel, no padding, sRGB.
struct PictureBitmap {
    class Failure : public std::exception {
    public:
        enum class Kind { tooLarge, unreadable };

        explicit Failure(Kind kind) : kind_(kind) {}
        Kind kind() const { return kind_; }
        // "The photo is too large to look at." or "The photo could not be read."
        const char* what() const noexcept override;

        friend bool operator==(const Failure& a, const Failure& b) { return a.kind_ == b.kind_; }

    private:
        Kind kind_;
    };

    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<std::uint8_t> rgb;

    // Decodes a JPEG, PNG or HEIC file's bytes with its longer side at most `maximumEdge`;
    // transparency comes out white. The size the header claims is checked before anything is
    // decoded. Throws Failure.
    PictureBitmap(std::span<const std::uint8_t> file, int maximumEdge);
    // The same from the picture file at `path`, mapped rather than read into memory; a file
    // over the byte limit is `tooLarge` without being read.
    PictureBitmap(const std::filesystem::path& path, int maximumEdge);
    PictureBitmap() = default;

    friend bool operator==(const PictureBitmap&, const PictureBitmap&) = default;
};

}  // namespace moravel::llm

template <>
struct std::hash<moravel::llm::PictureBitmap::Failure> {
    std::size_t operator()(const moravel::llm::PictureBitmap::Failure& f) const noexcept {
        return static_cast<std::size_t>(f.kind());
    }
};
