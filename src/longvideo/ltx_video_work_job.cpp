/*
 * Lets VideoWork drive an LTXVideoJob through the VideoWorkJob interface. Each call goes straight
 * to the job and nothing is cached, so the state read here is always the job's current one.
 */
#include "longvideo/video_work.h"

namespace moravel::longvideo {

namespace {

class LTXVideoWorkJob : public VideoWorkJob {
public:
    explicit LTXVideoWorkJob(video::LTXVideoJob& job) : job_(job) {}

    const VideoJobState& state() const override { return job_.state(); }
    const std::filesystem::path& directory() const override { return job_.directory(); }
    void adoptStoryboard(const VideoStoryboard& storyboard, bool sourceIsPhoto) override {
        job_.adoptStoryboard(storyboard, sourceIsPhoto);
    }
    void recordContinuity(const VideoContinuityProgress& progress) override {
        job_.recordContinuity(progress);
    }
    platform::Picture lastFrameImage() const override { return job_.lastFrameImage(); }
    SegmentReport generateNextSegment(const std::optional<platform::RGB8Picture>& target, std::int64_t steps,
                                      std::int64_t bits, const CandidateCheck& check,
                                      const IsCancelled& isCancelled, const StageProgress& progress,
                                      const std::function<platform::RGB8Picture()>& openingPicture) override {
        return job_.generateNextSegment(target, steps, bits, check, isCancelled, progress, openingPicture);
    }

private:
    // Borrowed, not owned: the job must outlive this adapter and must not be moved while the
    // adapter is in use.
    video::LTXVideoJob& job_;
};

}  // namespace

// The caller keeps the job; only the adapter is handed over.
std::unique_ptr<VideoWorkJob> ltxVideoWorkJob(video::LTXVideoJob& job) {
    return std::make_unique<LTXVideoWorkJob>(job);
}

}  // namespace moravel::longvideo
