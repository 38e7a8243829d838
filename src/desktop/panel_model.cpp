/*
 * Turns the host's state, an activity snapshot, the update status and a point in time into the
 * finished texts and tints of the tray panel. make() fills the sections from top to bottom and
 * calls the small formatting helpers for names, rates and job lines. Nothing here keeps state or
 * reads the clock, so the same inputs give an equal PanelModel, and the widget can compare two of
 * them to see whether a redraw is needed. An optional field left empty means that its line is not
 * drawn.
 */
#include "desktop/panel_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace moravel::desktop {
namespace {

constexpr const char* kSeparator = " · ";
constexpr const char* kMissing = "–";

// The separator goes before each part except the first. An empty list gives an empty string, so
// callers that add a prefix test for emptiness first.
std::string joined(const std::vector<std::string>& parts, const char* separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) text += separator;
        text += parts[i];
    }
    return text;
}

// The format must consume exactly one double. Output longer than 63 characters is cut, because
// snprintf stays within the buffer and ends it with a zero.
std::string formatted(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// Rounds halves away from zero, written without decimals.
std::string rounded(double value) {
    // std::round has to come first: "%.0f" alone rounds exact ties to the even neighbour, so 2.5
    // would be written as 2 instead of 3.
    return formatted("%.0f", std::round(value));
}

double secondsBetween(PanelModel::Date from, PanelModel::Date to) {
    return std::chrono::duration<double>(to - from).count();
}

// Tokens per second of a streaming reply, when it has a rate yet.
std::optional<double> liveRate(const app::HostActivity::Job& job, PanelModel::Date now) {
    // The first piece starts the clock and is not counted, so a rate needs at least two. 11
    // pieces, 2 seconds after the first text, give 10 / 2 = 5 tokens per second.
    if (!job.firstText || job.pieces < 2) return std::nullopt;
    const double elapsed = secondsBetween(*job.firstText, now);
    // Written as a negation so that NaN is rejected along with zero and negative spans, which
    // would make the division meaningless.
    if (!(elapsed > 0)) return std::nullopt;
    return static_cast<double>(job.pieces - 1) / elapsed;
}

// The leading space belongs to the result, so callers append it directly and get no stray space
// when there is no fraction. 0.375 becomes " 38%".
std::string percent(const std::optional<double>& fraction) {
    return fraction ? " " + rounded(*fraction * 100) + "%" : std::string();
}

}  // namespace

// An id that is not in the list is returned as it is, so a loaded model still gets a label.
std::string PanelModel::modelName(const std::string& id, const std::vector<models::HostModel>& models) {
    for (const auto& model : models)
        if (model.spec.id == id) return model.spec.displayName;
    return id;
}

std::string PanelModel::phoneName(const app::PairedPhone& phone) {
    std::string name = "iPhone " + phone.id.uuidString().substr(0, 4);
    if (phone.appBuild) name += " · build " + *phone.appBuild;
    return name;
}

std::string PanelModel::rateText(double rate) {
    // 42.34 is shown as "42.3" and 123.4 as "123".
    return rate < 100 ? formatted("%.1f", rate) : rounded(rate);
}

std::string PanelModel::jobSummary(const app::HostActivity::Job& job, Date now) {
    switch (job.work) {
        case app::HostActivity::Work::reply: {
            const auto rate = liveRate(job, now);
            return rate ? "Replying, " + rateText(*rate) + " tok/s" : "Replying";
        }
        case app::HostActivity::Work::photo:
            return "Looking at a photo";
        case app::HostActivity::Work::picture:
            return "Drawing a picture" + percent(job.fraction);
        case app::HostActivity::Work::video:
            return "Making a video" + percent(job.fraction);
    }
    // Reached when the work value matches no case above. The empty text would still be joined
    // between separators, so a new kind of work needs its own case.
    return {};
}

// "123456" becomes "123 456". A code of another length, the empty one included, passes unchanged.
std::string PanelModel::groupedCode(const std::string& code) {
    return code.size() == 6 ? code.substr(0, 3) + " " + code.substr(3) : code;
}

PanelModel PanelModel::make(const DesktopHostState& host, const app::HostActivity::Snapshot& activity,
                            const UpdateStatus& update, Date now) {
    PanelModel panel;
    const auto& server = host.server;

    // Header: the colour follows the server alone.
    if (!server.listening || !server.port) {
        panel.status = {"Starting…", Tint::orange};
    } else {
        // One ready model is enough and hidden ones count too, so "Ready" can appear together with
        // a list of missing models. An empty list gives "Setup needed".
        const bool anyReady =
            std::any_of(host.models.begin(), host.models.end(), [](const auto& m) { return m.ready; });
        panel.status = {anyReady ? "Ready" : "Setup needed", Tint::green};
    }
    panel.hostLine = host.hostName;
    if (server.port) panel.hostLine += " · port " + std::to_string(*server.port);
    panel.serverProblem = server.problem;

    // Model section.
    std::optional<std::string> main = activity.lastModel;
    // The model used last is preferred even when it has left memory; a loaded one stands in only
    // when none was used yet.
    if (!main && !activity.loadedModels.empty()) main = *activity.loadedModels.begin();
    if (!main) {
        panel.modelPlaceholder =
            host.checkingModels ? "Checking model files…" : "None yet; one loads when your iPhone asks";
    } else {
        panel.mainModel = modelName(*main, host.models);
        panel.mainModelMemory = activity.loadedModels.contains(*main) ? "In memory" : "Not in memory";
        std::vector<std::string> others;
        for (const auto& id : activity.loadedModels)
            if (id != *main) others.push_back(modelName(id, host.models));
        if (!others.empty()) panel.alsoInMemory = "Also in memory: " + joined(others, ", ");
    }
    // No model is called missing while the check runs, since its ready flag may still change.
    if (!host.checkingModels) {
        std::vector<std::string> missing;
        for (const auto& model : host.models)
            if (!model.ready && !model.spec.isHidden()) missing.push_back(model.spec.displayName);
        if (!missing.empty()) panel.missingModels = "Missing on this Mac: " + joined(missing, ", ");
    }

    // Speed section.
    const auto live = std::find_if(activity.jobs.begin(), activity.jobs.end(), [](const auto& job) {
        return job.work == app::HostActivity::Work::reply;
    });
    if (live != activity.jobs.end()) {
        const auto rate = liveRate(*live, now);
        panel.now =
            Metric{"Now", rate ? rateText(*rate) + " tok/s · " + std::to_string(live->pieces) + " tokens"
                               : "Reading the prompt…"};
    }
    if (!activity.lastReply) {
        if (!panel.now) panel.noReplies = "No replies yet";
    } else {
        const auto& done = activity.lastReply->done;
        // The times are in milliseconds, hence the division by 1000: 120 tokens in 4000 ms give
        // "30.0 tok/s". A zero time shows the dash instead of dividing by zero.
        const std::string speed =
            done.decodeMs > 0
                ? rateText(static_cast<double>(done.generatedTokens) / (done.decodeMs / 1000)) + " tok/s"
                : kMissing;
        panel.lastReply.push_back(
            {"Last reply", speed + kSeparator + std::to_string(done.generatedTokens) + " tokens"});
        panel.lastReply.push_back(
            {"First word", done.firstTokenMs ? formatted("%.2f s", *done.firstTokenMs / 1000) : kMissing});
        std::string prompt =
            std::to_string(done.promptTokens) + " tokens, " + std::to_string(done.cachedTokens) + " reused";
        // Reused tokens cost no prefill work, so they are left out of the rate. 1000 prompt tokens
        // with 400 reused in 2000 ms give 600 / 2 = 300; a fully reused prompt shows no rate.
        const std::int64_t fresh = done.promptTokens - done.cachedTokens;
        if (done.prefillMs > 0 && fresh >= 1)
            prompt += kSeparator + rounded(static_cast<double>(fresh) / (done.prefillMs / 1000)) + " tok/s";
        panel.lastReply.push_back({"Prompt", prompt});
        if (done.loadMs > 0) panel.lastReply.push_back({"Loading", formatted("%.2f s", done.loadMs / 1000)});
    }

    // Connections section.
    std::set<platform::UUID> connectedIDs;
    for (const auto& phone : server.phones) {
        if (!server.connected.contains(phone.id)) continue;
        connectedIDs.insert(phone.id);
        std::vector<std::string> summaries;
        for (const auto& job : activity.jobs)
            if (job.phone == phone.id) summaries.push_back(jobSummary(job, now));
        panel.connected.push_back({phone.id, phoneName(phone),
                                   summaries.empty()
                                       ? TintedText{"Connected, idle", Tint::secondary}
                                       : TintedText{joined(summaries, kSeparator), Tint::primary}});
    }
    if (panel.connected.empty()) panel.noPhoneConnected = "No iPhone connected";
    std::vector<std::string> others;
    for (const auto& job : activity.jobs)
        if (!connectedIDs.contains(job.phone)) others.push_back(jobSummary(job, now));
    if (!others.empty()) panel.stillWorking = "Still working: " + joined(others, kSeparator);

    // Pairing block.
    panel.code = groupedCode(server.code);
    if (server.phones.empty())
        panel.pairingNotice =
            "Open Setup & Downloads for pairing help. A compatible upcoming iPhone update is required; App "
            "Store "
            "build 73 cannot pair.";
    for (const auto& phone : server.phones) panel.paired.push_back({phone.id, phoneName(phone)});

    panel.checkForUpdatesEnabled = !update.checking;
    if (update.message)
        panel.updateMessage = TintedText{*update.message, update.failed ? Tint::red : Tint::secondary};
    panel.hostProblem = host.problem;
    panel.openAtLogin = host.launchAtLogin;
    return panel;
}

}  // namespace moravel::desktop
