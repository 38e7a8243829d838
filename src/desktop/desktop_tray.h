#pragma once

#include <QSystemTrayIcon>
#include <memory>

#include "desktop/panel_widget.h"

namespace moravel::desktop {

// The tray icon with its panel: a click shows the panel next to the cursor; the icon turns
// busy while a text request runs.
class DesktopTray {
public:
    DesktopTray(DesktopSources sources, DesktopActions actions);
    ~DesktopTray();

    static bool available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

    void show() { icon_.show(); }
    void setBusy(bool busy);
    void togglePanel();
    DesktopPanelWidget& panel() { return *panel_; }
    QSystemTrayIcon& icon() { return icon_; }

private:
    QSystemTrayIcon icon_;
    std::unique_ptr<DesktopPanelWidget> panel_;
    bool busy_ = false;
};

}  // namespace moravel::desktop
