#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/desktop_state.h"

namespace moravel::desktop {

// Everything the tray panel draws, computed from the host's state, a board snapshot and the
// update check at one refresh time.
struct PanelModel {
    using Date = app::HostActivity::Date;

    struct Metric {
        std::string label;
        std::string value;
        friend bool operator==(const Metric&, const Metric&) = default;
    };
    struct ConnectedPhone {
        platform::UUID id;
        std::string name;
        TintedText activity;  // "Connected, idle" (secondary) or the job summaries (primary)
        friend bool operator==(const ConnectedPhone&, const ConnectedPhone&) = default;
    };
    struct PairedPhone {
        platform::UUID id;
        std::string name;
        friend bool operator==(const PairedPhone&, const PairedPhone&) = default;
    };

    // Header.
    TintedText status;
    std::string hostLine;
    std::optional<std::string> serverProblem;
    // Model section: either a placeholder line or the main model.
    std::optional<std::string> modelPlaceholder;
    std::optional<std::string> mainModel;
    std::string mainModelMemory;  // "In memory" / "Not in memory"
    std::optional<std::string> alsoInMemory;
    std::optional<std::string> missingModels;  // orange
    // Speed section.
    std::optional<Metric> now;
    std::optional<std::string> noReplies;
    std::vector<Metric> lastReply;
    // Connections section.
    std::vector<ConnectedPhone> connected;
    std::optional<std::string> noPhoneConnected;
    std::optional<std::string> stillWorking;
    // Pairing block.
    std::string code;
    std::optional<std::string> pairingNotice;
    std::vector<PairedPhone> paired;
    // Buttons and footer.
    bool checkForUpdatesEnabled = true;
    std::optional<TintedText> updateMessage;
    std::optional<std::string> hostProblem;
    bool openAtLogin = false;

    friend bool operator==(const PanelModel&, const PanelModel&) = default;

    static PanelModel make(const DesktopHostState& host, const app::HostActivity::Snapshot& activity,
                           const UpdateStatus& update, Date now);

    static std::string modelName(const std::string& id, const std::vector<models::HostModel>& models);
    static std::string phoneName(const app::PairedPhone& phone);
    static std::string rateText(double rate);
    static std::string jobSummary(const app::HostActivity::Job& job, Date now);
    static std::string groupedCode(const std::string& code);
};

}  // namespace moravel::desktop
