#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/host_activity.h"
#include "link/host_services.h"
#include "models/host_models.h"
#include "runtime/clock.h"
#include "runtime/thread_pools.h"
#include "text/host_engines.h"
#include "text/text_service.h"

namespace moravel::host {

// The chat side of the host: the engine pool, the text service and the catalog of chat
// models that the welcome advertises.
class HostText {
public:
    HostText(app::HostActivity& board, runtime::IoPool& io, runtime::ComputePool& compute,
             text::HostEngines::MakeRoom makeRoom, text::HostEngines::Activity activity);

    text::HostEngines& engines() { return *engines_; }
    // Fills the text service, the engine pool and the model list of the services record.
    void fill(link::HostServices& services);

    // Loads the catalog, checks each model's file off the io threads and hands the result to the
    // engine pool; writes "models ready: …". A failed load keeps the earlier list.
    boost::asio::awaitable<void> loadCatalog();
    // For a catalog loaded elsewhere (the desktop's): the list while its files are checked,
    // shown to phones; then the checked list, which also goes to the engine pool with the
    // "models ready: …" line.
    void publish(const std::vector<models::HostModel>& models);
    void adopt(const std::vector<models::HostModel>& checked);
    // Every 60 s: unloads the engines idle for 10 minutes, then calls `afterPass` (when set)
    // with the date, read again. Runs until the process ends.
    boost::asio::awaitable<void> idleLoop(std::function<void(runtime::Date)> afterPass = {},
                                          runtime::Clock& clock = runtime::SystemClock::shared());

    std::vector<models::HostModel> models() const;
    std::vector<wire::HostModelStatus> statuses() const;

private:
    static boost::asio::awaitable<std::vector<wire::HostModelStatus>> readStatuses(const HostText* text);

    runtime::ComputePool& compute_;
    std::shared_ptr<text::HostEngines> engines_;
    std::shared_ptr<text::TextService> service_;
    mutable std::mutex lock_;  // models_ and statuses_: read by the server's tasks
    std::vector<models::HostModel> models_;
    std::shared_ptr<std::vector<wire::HostModelStatus>> statuses_ =
        std::make_shared<std::vector<wire::HostModelStatus>>();
};

// The status of a model in the welcome.
wire::HostModelStatus modelStatus(const models::HostModel& model);

// Writes the pairing code to the data folder's "pairing-code" (0600) while the
// "ExposePairingCode" setting is on, and removes the file when it is off.
void exposePairingCode(const std::string& code);

}  // namespace moravel::host
