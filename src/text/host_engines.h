#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/host_activity.h"
#include "app/host_work_admission.h"
#include "link/host_text_handling.h"
#include "models/desktop_model_catalog.h"
#include "models/host_models.h"
#include "runtime/clock.h"
#include "runtime/thread_pools.h"
#include "text/chat_engine.h"
#include "text/engine_lease.h"
#include "text/fifo_lane.h"

namespace moravel::text {

// The pool of chat-model engines: one slot (engine, lane, checkpoint store) per model that has
// been leased, kept loaded between requests until idle or before its files are removed.
class HostEngines final : public link::HostEnginesHandling {
public:
    using MakeRoom = std::function<void(std::int64_t bytes)>;
    using Activity = std::function<void(std::int64_t running)>;

    static constexpr auto idleLimit = std::chrono::seconds(600);
    static constexpr std::int64_t loadHeadroomBytes = 2'000'000'000;

    struct Slot {
        std::string id;
        std::shared_ptr<ChatEngine> engine;
        std::shared_ptr<FIFOLane> lane;
        bool storeAttached = false;  // touched only by the lane's owner
        runtime::Instant lastUse;
        bool loaded = false;
    };

    struct Environment {
        runtime::ComputePool& compute;
        ChatEngineFactory makeEngine;
        std::filesystem::path checkpointRoot;  // one folder per model id under it
        runtime::Clock& clock = runtime::SystemClock::shared();
    };

    HostEngines(app::HostActivity& board, MakeRoom makeRoom, Activity activity, Environment environment);

    // The one admission object of the host.
    app::HostWorkAdmission& admission() { return admission_; }

    void setModels(const std::vector<models::HostModel>& models);
    // False until the first setModels: a host just started is still checking its models, and
    // a model that is not ready yet may be ready once that check ends.
    bool modelsChecked() const;
    boost::asio::awaitable<void> forgetConversation(platform::UUID conversation);
    boost::asio::awaitable<void> unloadIdleEngines(runtime::Instant now);
    boost::asio::awaitable<void> unloadBeforeRemoving(std::vector<models::DesktopModelCatalog::File> files);
    // The model's slot with its current catalog entry; HostError model_missing for a model that
    // is unknown or not ready.
    std::pair<std::shared_ptr<Slot>, models::HostModel> slot(const std::string& modelId);

    // Runs `work` with the model's engine loaded at the chosen context size, after every earlier
    // lease of the model that the lane lets in first; gives lane and counters back on every
    // path. `task` is the calling task's flag, which reaches the load; `phone` is whose turn the
    // wait is (the nil id: the host's own work).
    template <typename Work>
    auto withLease(std::string modelId, std::int64_t contextSize, bool fromCatalog, Work work,
                   std::shared_ptr<const runtime::CancellationFlag> task = nullptr, platform::UUID phone = {})
        -> decltype(work(std::declval<HostEngineLease&>())) {
        // No structured binding here: g++ 12 loses them across a coroutine's suspension.
        auto found = slot(modelId);
        std::shared_ptr<Slot> held = std::move(found.first);
        co_await held->lane->acquire(phone);
        Hold hold(*this, held);
        HostEngineLease lease = co_await prepare(held, std::move(found.second), contextSize, fromCatalog, task.get());
        co_return co_await work(lease);
    }

    boost::asio::awaitable<std::int64_t> running() override;
    std::int64_t runningNow() const;
    runtime::ComputePool& compute() { return environment_.compute; }

private:
    // The lease between its lane and its end: counted as running, the lane released at the end.
    class Hold {
    public:
        Hold(HostEngines& pool, std::shared_ptr<Slot> slot);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        HostEngines& pool_;
        std::shared_ptr<Slot> slot_;
    };

    boost::asio::awaitable<HostEngineLease> prepare(std::shared_ptr<Slot> slot, models::HostModel model,
                                                    std::int64_t contextSize, bool fromCatalog,
                                                    const runtime::CancellationFlag* task);
    void changeRunning(int by, Slot& slot);
    // Unloads the engine of a slot whose lane the caller holds, then releases the lane.
    boost::asio::awaitable<void> unloadHeld(std::shared_ptr<Slot> slot, std::string why);
    std::vector<std::shared_ptr<Slot>> allSlots() const;

    app::HostWorkAdmission admission_;
    app::HostActivity& board_;
    MakeRoom makeRoom_;
    Activity activity_;
    Environment environment_;

    mutable std::mutex lock_;  // models_, slots_, running_ and the slots' flags and dates
    std::map<std::string, models::HostModel> models_;
    bool modelsChecked_ = false;
    std::map<std::string, std::shared_ptr<Slot>> slots_;
    std::int64_t running_ = 0;
};

// The checkpoint store settings of one model's folder.
inline constexpr std::uint64_t checkpointQuotaBytes = 4'294'967'296;
inline constexpr std::uint64_t checkpointEntryBytes = 536'870'912;
inline constexpr std::int64_t checkpointEntries = 48;
inline constexpr std::int64_t checkpointFreeSpaceReserve = 1'073'741'824;

}  // namespace moravel::text
