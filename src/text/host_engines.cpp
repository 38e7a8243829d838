/*
 * Keeps one engine per leased model and lets one holder at a time work with it through the slot's
 * lane. withLease finds or creates the slot, waits for the lane, counts itself through Hold and
 * has prepare load the engine on the compute pool; Hold's destructor gives both back. Unloading
 * takes the same lane, so it can't pull an engine from under a lease. lock_ guards the maps, the
 * count and the slots' flags, and is not held across any co_await.
 */
#include "text/host_engines.h"

#include <set>

#include "app/host_log.h"
#include "runtime/run_blocking.h"
#include "wire/host_error.h"

namespace moravel::text {

namespace asio = boost::asio;

namespace {

// Used when a lease asks for the catalog's context size and the model's entry names none.
constexpr std::int64_t catalogContextFallback = 4096;

models::ModelLoadTarget loadTarget(const models::HostModel& model) {
    return models::ModelLoadTarget{model.weights, model.spec.promptLayout.value_or(models::PromptLayout{})};
}

}  // namespace

HostEngines::HostEngines(app::HostActivity& board, MakeRoom makeRoom, Activity activity, Environment environment)
    : board_(board),
      makeRoom_(std::move(makeRoom)),
      activity_(std::move(activity)),
      environment_(std::move(environment)) {}

// The table is built before the lock is taken, so readers wait just for the swap. Slots are left
// alone: an engine whose model has dropped out of the list stays loaded until an idle pass unloads
// it.
void HostEngines::setModels(const std::vector<models::HostModel>& models) {
    std::map<std::string, models::HostModel> table;
    for (const auto& model : models) table.emplace(model.spec.id, model);  // the first entry of an id wins
    std::lock_guard lock(lock_);
    models_ = std::move(table);
    modelsChecked_ = true;
}

bool HostEngines::modelsChecked() const {
    std::lock_guard lock(lock_);
    return modelsChecked_;
}

std::pair<std::shared_ptr<HostEngines::Slot>, models::HostModel> HostEngines::slot(const std::string& modelId) {
    std::lock_guard lock(lock_);
    const auto model = models_.find(modelId);
    // Checked before slots_ is touched, so an unknown or unready id leaves no empty slot behind.
    if (model == models_.end() || !model->second.ready)
        throw wire::HostError(wire::HostErrorCode::modelMissing, wire::echoedText(modelId) + " is not available on this Mac.");
    auto& slot = slots_[modelId];
    if (!slot) {
        // Catalog ids are checked path components, so the id names the folder as it is.
        slot = std::make_shared<Slot>();
        slot->id = modelId;
        // The factory runs with lock_ held, so it must not call back into this pool.
        slot->engine = environment_.makeEngine(modelId, environment_.checkpointRoot / modelId);
        slot->lane = FIFOLane::make();
        slot->lastUse = environment_.clock.now();
    }
    // The entry is copied out, so a later setModels doesn't change the model a lease has started
    // with.
    return {slot, model->second};
}

// The copied pointers let callers suspend between slots without holding lock_. Slots created after
// the copy are not visited by that caller.
std::vector<std::shared_ptr<HostEngines::Slot>> HostEngines::allSlots() const {
    std::lock_guard lock(lock_);
    std::vector<std::shared_ptr<Slot>> slots;
    for (const auto& [id, slot] : slots_) slots.push_back(slot);
    return slots;
}

// lastUse is stamped at both the start and the end of a lease, so idle time counts from its end.
// The callback runs after the lock is dropped and may therefore call runningNow.
void HostEngines::changeRunning(int by, Slot& slot) {
    std::int64_t now = 0;
    {
        std::lock_guard lock(lock_);
        running_ += by;
        slot.lastUse = environment_.clock.now();
        now = running_;
    }
    if (activity_) activity_(now);
}

HostEngines::Hold::Hold(HostEngines& pool, std::shared_ptr<Slot> slot) : pool_(pool), slot_(std::move(slot)) {
    pool_.changeRunning(+1, *slot_);
}

HostEngines::Hold::~Hold() {
    // The count drops before the lane is released, so the next lease of this slot can't be counted
    // together with this one.
    pool_.changeRunning(-1, *slot_);
    slot_->lane->release();
}

// Runs with the lane held, which is what allows storeAttached to be read and set without lock_.
asio::awaitable<HostEngineLease> HostEngines::prepare(std::shared_ptr<Slot> slot, models::HostModel model,
                                                      std::int64_t contextSize, bool fromCatalog,
                                                      const runtime::CancellationFlag* task) {
    const auto target = loadTarget(model);
    const std::int64_t chosen =
        fromCatalog ? model.spec.contextSize.value_or(catalogContextFallback) : contextSize;
    // What makeRoom is asked for: a model of 5,000,000,000 bytes requests 7,000,000,000.
    const std::int64_t room = model.spec.bytes + loadHeadroomBytes;
    auto& engine = *slot->engine;
    auto& makeRoom = makeRoom_;
    const bool attach = !slot->storeAttached;
    double loadSeconds = 0;
    bool loaded = false;
    co_await runtime::runBlocking(environment_.compute, [&] {
        // The flag is set after the call, so if attaching throws, the next lease tries again.
        if (attach) engine.attachCheckpointStore();
        slot->storeAttached = true;
        const auto start = runtime::ContinuousClock::now();
        // Both target and context size must match to keep the engine: one loaded at 4096 tokens is
        // loaded again for a lease at 8192. On a match makeRoom isn't called and the lease reports
        // 0 load seconds.
        if (engine.loadedTarget() == target && engine.contextSize() == chosen) return;
        if (makeRoom) makeRoom(room);
        engine.load(target, chosen, task);
        loaded = true;
        loadSeconds = std::chrono::duration<double>(runtime::ContinuousClock::now() - start).count();
    });
    if (loaded) app::hostLog("loaded " + model.spec.id + " at " + std::to_string(chosen) + " tokens");
    {
        std::lock_guard lock(lock_);
        slot->loaded = true;
    }
    board_.noteLoaded(model.spec.id);
    co_return HostEngineLease{slot->engine, std::move(model), loadSeconds, &environment_.compute};
}

asio::awaitable<void> HostEngines::forgetConversation(platform::UUID conversation) {
    const auto slots = allSlots();
    for (const auto& slot : slots) {
        auto& engine = *slot->engine;
        try {
            co_await runtime::runBlocking(environment_.compute, [&] { engine.forgetConversation(conversation); });
        } catch (const std::exception&) {
            // Forgetting reports nothing; the next slot is asked all the same.
        }
    }
}

// The guard frees the lane even when unload throws. In that case `loaded` stays true, so a later
// idle pass tries again. The slot is taken by value to keep the lane alive until the guard has
// run.
asio::awaitable<void> HostEngines::unloadHeld(std::shared_ptr<Slot> slot, std::string why) {
    struct Release {
        FIFOLane& lane;
        ~Release() { lane.release(); }
    } release{*slot->lane};
    auto& engine = *slot->engine;
    co_await runtime::runBlocking(environment_.compute, [&] { engine.unload(); });
    {
        std::lock_guard lock(lock_);
        slot->loaded = false;
    }
    board_.noteUnloaded(slot->id);
    app::hostLog("unloaded " + slot->id + why);
}

asio::awaitable<void> HostEngines::unloadIdleEngines(runtime::Instant now) {
    const auto slots = allSlots();
    for (const auto& slot : slots) {
        {
            std::lock_guard lock(lock_);
            // `now` must come from the same clock as lastUse. At 599 seconds the slot is skipped,
            // at 600 it qualifies. A lease running longer than that also gets past this test and
            // is then protected by its lane.
            if (!slot->loaded || now - slot->lastUse < idleLimit) continue;
        }
        // Never waits: a held lane is looked at again on a later pass.
        if (!slot->lane->tryHold()) continue;
        co_await unloadHeld(slot, " after idle");
    }
}

asio::awaitable<void> HostEngines::unloadBeforeRemoving(std::vector<models::DesktopModelCatalog::File> files) {
    std::set<std::string> paths;
    for (const auto& file : files) paths.insert(file.path);
    const auto slots = allSlots();
    for (const auto& slot : slots) {
        bool affected = false;
        {
            std::lock_guard lock(lock_);
            const auto model = models_.find(slot->id);
            if (model == models_.end()) continue;
            for (const auto& file : model->second.spec.files())
                if (paths.count(file.filename) != 0) {
                    affected = true;
                    break;
                }
        }
        if (!affected) continue;
        // Unlike the idle pass this waits for the lane, so running leases finish first and the
        // affected engines are unloaded by the time the caller goes on. unloadHeld releases the
        // lane.
        co_await slot->lane->acquire();
        co_await unloadHeld(slot, " before removing its files");
    }
}

asio::awaitable<std::int64_t> HostEngines::running() {
    co_return runningNow();
}

std::int64_t HostEngines::runningNow() const {
    std::lock_guard lock(lock_);
    return running_;
}

}  // namespace moravel::text
