#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/host_activity.h"
#include "app/host_work_admission.h"
#include "link/host_media_handling.h"
#include "media/host_media_job_runner.h"
#include "media/host_media_models.h"
#include "media/host_media_work.h"
#include "media/host_photo_looks.h"
#include "wire/video_storyboard.h"

namespace moravel::media {

// The media service as the phone link sees it: capabilities from what is installed and has
// its engine, photo looks, and media jobs started, attached to and cancelled through the
// runner. Holds no state of its own beyond the shared services.
class HostMedia final : public link::HostMediaHandling {
public:
    static constexpr const char* storyboardKindText = "Only videos accept an action plan.";
    static constexpr const char* noSuchJobText = "This Mac has no such job.";

    struct Parts {
        std::shared_ptr<HostMediaJobRunner> runner;
        std::shared_ptr<HostPhotoLooks> looks;
        std::shared_ptr<const HostMediaModels> models;
        app::HostWorkAdmission* admission = nullptr;
        runtime::ComputePool* compute = nullptr;  // the capability checks may hash files
        HostStoryboardScreen screenStoryboard;
        std::function<void(std::string)> log;  // the host log when empty
        ConnectedEngines engines;  // the work's; a capability needs its engine
    };

    explicit HostMedia(Parts parts);

    boost::asio::awaitable<std::vector<std::string>> capabilities() override;
    boost::asio::awaitable<void> look(link::HostLook look, link::HostReceivedFile photo,
                                      std::shared_ptr<link::HostClientChannel> channel) override;
    boost::asio::awaitable<void> start(link::HostJobStart request, std::vector<link::HostReceivedFile> inputs,
                                       std::shared_ptr<link::HostClientChannel> channel) override;
    boost::asio::awaitable<void> attach(link::HostJobAttach request,
                                        std::shared_ptr<link::HostClientChannel> channel) override;
    boost::asio::awaitable<bool> cancel(UUID requestId, UUID client) override;

    // The capability list from the catalogue as the disk shows it now, each only when its
    // engine is connected. Blocking.
    static std::vector<std::string> capabilitiesOf(const HostMediaModels& models, const ConnectedEngines& engines);

private:
    void log(std::string line) const;

    Parts parts_;
};

// What the host start-up hands over to build the media service.
struct HostMediaSetup {
    app::HostActivity* activity = nullptr;
    app::HostWorkAdmission* admission = nullptr;  // the engine pool's work admission
    std::shared_ptr<HostMediaWork> work;          // the media work of the jobs
    HostMediaJobRunner::Environment runnerEnvironment;
    HostPhotoLooks::Environment looksEnvironment;  // chatModelLook wired from the engine pool
    HostStoryboardScreen screenStoryboard;
    // The job store's folder; the data folder's "MediaJobs" when empty.
    std::filesystem::path jobsRoot;
    HostMediaModels::Sources modelSources;
};

// Builds the media service: catalogue, job store, runner (restoring the stored jobs in the
// background) and photo looks. Throws when the job folder cannot be made.
std::shared_ptr<HostMedia> makeHostMedia(HostMediaSetup setup);

}  // namespace moravel::media
