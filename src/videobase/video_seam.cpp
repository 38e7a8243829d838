/*
 * Measures the colours of frames and joins a new segment to the frames before it. joinAtSeam first
 * corrects the segment with a transform that changes from frame to frame, then crossfades its head
 * over the end of the earlier frames. The statistics are on a 0..1 scale while the pixels stay on
 * 0..255, which matters wherever the two meet.
 */
#include "videobase/video_seam.h"

#include <mlx/mlx.h>

#include <stdexcept>
#include <vector>

namespace moravel::longvideo::VideoColorMatch {

namespace mx = mlx::core;

namespace {

mx::array frameRange(const mx::array& frames, int from, int to) {
    const auto& shape = frames.shape();
    return mx::slice(frames, {from, 0, 0, 0}, {to, shape[1], shape[2], shape[3]});
}

void requireFrames(const mx::array& frames, const char* what) {
    if (frames.ndim() != 4 || frames.shape(3) != 3 || frames.dtype() != mx::uint8)
        throw std::invalid_argument(std::string("joinAtSeam: ") + what + " must be [frames, h, w, 3] uint8");
}

}  // namespace

Stats colorStats(const mx::array& frames) {
    if (frames.size() == 0 || frames.shape().back() != 3)
        throw std::invalid_argument("colorStats: frames must end in 3 channels and hold pixels");
    const mx::array values =
        mx::divide(mx::astype(mx::reshape(frames, {-1, 3}), mx::float32), mx::array(255.0f));
    mx::array mean = mx::mean(values, 0);
    mx::array deviation = mx::sqrt(mx::var(values, 0));
    // MLX arrays are lazy: the values must be computed before data() may be read.
    mx::eval({mean, deviation});
    const float* m = mean.data<float>();
    const float* d = deviation.data<float>();
    return Stats{{m[0], m[1], m[2]}, {d[0], d[1], d[2]}};
}

SeamJoin joinAtSeam(const std::optional<mx::array>& before, const mx::array& segment,
                    const std::optional<Stats>& reference, std::int64_t prefixLatentFrames,
                    std::int64_t crossfadeFrames) {
    requireFrames(segment, "the segment");
    if (!reference) return SeamJoin{segment, colorStats(segment)};
    if (!before) throw std::invalid_argument("joinAtSeam: a later segment needs the frames before its seam");
    requireFrames(*before, "the frames before the seam");
    if (before->shape(1) != segment.shape(1) || before->shape(2) != segment.shape(2))
        throw std::invalid_argument("joinAtSeam: the frame sizes differ");

    const std::vector<float> weights = crossfadeWeights(prefixLatentFrames, crossfadeFrames);
    const int overlap = static_cast<int>(weights.size());
    const int count = segment.shape(0);
    const int kept = before->shape(0);
    if (count < overlap || kept < overlap)
        throw std::invalid_argument("joinAtSeam: fewer frames than the seam overlaps");

    const mx::array previous = frameRange(*before, kept - overlap, kept);
    // seam maps the segment's head onto the colours of the frames it overlaps. full adds the
    // correction that would then bring the whole segment to the reference.
    const Transform seam = fit(colorStats(frameRange(segment, 0, overlap)), colorStats(previous));
    const Stats matched = apply(seam, colorStats(segment));
    const Transform full = composed(seam, fit(matched, *reference));

    std::vector<float> gains(static_cast<std::size_t>(count) * 3);
    std::vector<float> offsets(gains.size());
    for (int i = 0; i < count; ++i) {
        // t runs from 0 on the first frame to 1 on the last, in quarters for 5 frames; a single
        // frame takes 0 and avoids dividing by zero.
        const float t = count == 1 ? 0.0f : static_cast<float>(i) / static_cast<float>(count - 1);
        const Transform frame = interpolated(seam, full, t);
        for (int c = 0; c < 3; ++c) {
            gains[i * 3 + c] = frame.gain[c];
            // The offset was fitted on the 0..1 scale and must be scaled to pixel values; the gain
            // is a factor and needs no scaling.
            offsets[i * 3 + c] = frame.offset[c] * 255.0f;
        }
    }
    const mx::array gain(gains.data(), {count, 1, 1, 3}, mx::float32);
    const mx::array offset(offsets.data(), {count, 1, 1, 3}, mx::float32);
    const mx::array corrected =
        mx::clip(mx::add(mx::multiply(mx::astype(segment, mx::float32), gain), offset), mx::array(0.0f),
                 mx::array(255.0f));

    const mx::array weight(weights.data(), {overlap, 1, 1, 1}, mx::float32);
    // With weight 0.25, an old value of 100 and a corrected one of 200 give 75 + 50 = 125.
    const mx::array blended =
        mx::add(mx::multiply(mx::astype(previous, mx::float32), mx::subtract(mx::array(1.0f), weight)),
                mx::multiply(frameRange(corrected, 0, overlap), weight));
    // Rounds first because the cast to uint8 drops the fraction: 99.6 becomes 100, not 99.
    const auto toBytes = [](const mx::array& values) { return mx::astype(mx::round(values), mx::uint8); };
    // The overlap is stored once: 40 earlier frames and 25 new ones with an overlap of 9 give 31 +
    // 9 + 16 = 56.
    mx::array frames = mx::concatenate({frameRange(*before, 0, kept - overlap), toBytes(blended),
                                        toBytes(frameRange(corrected, overlap, count))},
                                       0);
    mx::eval(frames);
    return SeamJoin{frames, *reference};
}

}  // namespace moravel::longvideo::VideoColorMatch
