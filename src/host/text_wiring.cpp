/*
 * Keeps the list of chat models that phones see and the engine pool that runs them. A catalog
 * load, made here or by the desktop, passes through publish, which replaces models and statuses
 * under one lock, and ends in adopt, which also gives the checked list to the pool. The server
 * reads the statuses through the function that fill sets. Beside this, idleLoop unloads idle
 * engines, and exposePairingCode keeps a file with the pairing code in step with its setting.
 */
#include "host/text_wiring.h"

#include <filesystem>

#include "app/host_log.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "runtime/run_blocking.h"
#include "runtime/timer.h"
#include "text/llm_chat_engine.h"

namespace moravel::host {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Told to phones for a model whose spec names no context size.
constexpr std::int64_t catalogContextFallback = 4096;
constexpr auto idlePass = std::chrono::seconds(60);

}  // namespace

wire::HostModelStatus modelStatus(const models::HostModel& model) {
    wire::HostModelStatus status;
    status.id = model.spec.id;
    status.filename = model.spec.filename;
    status.sha256 = model.spec.sha256;
    status.contextSize = model.spec.contextSize.value_or(catalogContextFallback);
    status.ready = model.ready;
    // A model without a format leaves the field unset; every format other than gemma is reported
    // as "qwen".
    if (model.format) status.format = *model.format == models::PromptFormat::gemma ? "gemma" : "qwen";
    return status;
}

HostText::HostText(app::HostActivity& board, runtime::IoPool& io, runtime::ComputePool& compute,
                   text::HostEngines::MakeRoom makeRoom, text::HostEngines::Activity activity)
    : compute_(compute) {
    // Stays empty when the data folder cannot be had; the engines are then still made, with an
    // empty checkpoint path.
    fs::path checkpoints;
    try {
        checkpoints = platform::dataDirectory() / "KVCheckpoints";
    } catch (const std::exception& error) {
        app::hostLog(std::string("checkpoints are off: ") + error.what());
    }
    engines_ = std::make_shared<text::HostEngines>(
        board, std::move(makeRoom), std::move(activity),
        text::HostEngines::Environment{compute, text::llmChatEngineFactory(), checkpoints});
    // The service refers to the pool, so `engines_` has to be made first.
    service_ = text::TextService::make(*engines_, board, io.makeStrand());
}

// The model function keeps `this`, so this object must stay in place for as long as the services
// record or a copy of it is used.
void HostText::fill(link::HostServices& services) {
    services.text = service_;
    services.engines = engines_;
    // A plain lambda that hands the pool's owner to a coroutine by value: the copy of the
    // function that the server calls may be gone before the coroutine runs.
    services.models = [this] { return readStatuses(this); };
}

asio::awaitable<std::vector<wire::HostModelStatus>> HostText::readStatuses(const HostText* text) {
    co_return text->statuses();
}

// `statuses_` starts as an empty list, not null, so a phone greeted before the first load gets no
// models.
std::vector<wire::HostModelStatus> HostText::statuses() const {
    std::lock_guard lock(lock_);
    return *statuses_;
}

std::vector<models::HostModel> HostText::models() const {
    std::lock_guard lock(lock_);
    return models_;
}

// The statuses are built before the lock is taken, so readers wait only for the copy of the models
// and a pointer move.
void HostText::publish(const std::vector<models::HostModel>& models) {
    auto statuses = std::make_shared<std::vector<wire::HostModelStatus>>();
    for (const auto& model : models) statuses->push_back(modelStatus(model));
    std::lock_guard lock(lock_);
    models_ = models;
    statuses_ = std::move(statuses);
}

asio::awaitable<void> HostText::loadCatalog() {
    std::vector<models::HostModel> loaded;
    try {
        loaded = co_await runtime::runBlocking(compute_, [] { return models::loadBundledHostModels(); });
    } catch (const std::exception& error) {
        app::hostLog(std::string("catalog failed: ") + error.what());
        // The check is over: work waiting for it sees no models rather than waiting on.
        engines_->setModels({});
        co_return;
    }
    publish(loaded);
    // Each model in turn is replaced by its checked copy, so the welcome shows progress.
    std::vector<models::HostModel> shown = loaded;
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        const auto& model = loaded[i];
        // `model` refers into `loaded`, which is left unchanged for the whole loop; only `shown`
        // is written.
        shown[i] = co_await runtime::runBlocking(compute_, [&model] { return model.refreshed(); });
        publish(shown);
    }
    // The pool gets its models only now, after the last file check; until then publish has
    // informed the phones' list alone.
    adopt(shown);
}

void HostText::adopt(const std::vector<models::HostModel>& checked) {
    publish(checked);
    engines_->setModels(checked);
    std::string ready;
    // With "a" and "c" ready out of three, the line reads "models ready: a, c"; with none ready it
    // ends after the colon.
    for (const auto& model : checked)
        if (model.ready) ready += (ready.empty() ? "" : ", ") + model.spec.id;
    app::hostLog("models ready: " + ready);
}

asio::awaitable<void> HostText::idleLoop(std::function<void(runtime::Date)> afterPass, runtime::Clock& clock) {
    for (;;) {
        // The wait comes first, so the first pass runs a minute after the start, and a long unload
        // delays the next pass.
        co_await runtime::sleepFor(clock, idlePass);
        co_await engines_->unloadIdleEngines(clock.now());
        if (afterPass) afterPass(clock.date());
    }
}

void exposePairingCode(const std::string& code) {
    try {
        auto& settings = platform::Settings::standard();
        const fs::path file = platform::dataDirectory() / "pairing-code";
        if (!settings.boolean(platform::settings_keys::exposePairingCode)) {
            std::error_code ignored;
            // symlink_status does not follow links, so a link or a folder of this name is left
            // alone. A failed removal is ignored.
            if (fs::is_regular_file(fs::symlink_status(file, ignored))) fs::remove(file, ignored);
            return;
        }
        platform::writeFileAtomically(file, code);
    } catch (const std::exception&) {
        // The file is a convenience for scripts; the host runs on without it.
    }
}

}  // namespace moravel::host
