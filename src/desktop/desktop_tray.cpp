/*
 * Ties the tray icon to a popup panel that a click opens or closes, and swaps the icon's picture
 * when the host reports a change between busy and idle.
 */
#include "desktop/desktop_tray.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include "desktop/desktop_widgets.h"

namespace moravel::desktop {

DesktopTray::DesktopTray(DesktopSources sources, DesktopActions actions)
    : panel_(std::make_unique<DesktopPanelWidget>(std::move(sources), std::move(actions))) {
    panel_->setWindowFlags(Qt::Popup);
    panel_->setWindowTitle(productName);
    icon_.setIcon(QIcon(programIcon(64)));
    icon_.setToolTip(productName);
    QObject::connect(&icon_, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context) togglePanel();
    });
}

DesktopTray::~DesktopTray() = default;

void DesktopTray::setBusy(bool busy) {
    if (busy == busy_) return;
    busy_ = busy;
    icon_.setIcon(QIcon(programIcon(64, busy)));
}

void DesktopTray::togglePanel() {
    if (panel_->isVisible()) {
        panel_->hide();
        return;
    }
    panel_->refresh();
    // The size must be settled before the panel is placed, since the limits below use its width
    // and height.
    panel_->adjustSize();
    // Next to the icon, kept on the screen.
    QPoint at = icon_.geometry().isValid() ? icon_.geometry().bottomLeft() : QCursor::pos();
    if (const QScreen* screen = QGuiApplication::screenAt(at)) {
        const QRect area = screen->availableGeometry();
        // On an area from 0 to 1919, a panel 400 wide asked for at 1800 moves to 1519. The inner
        // max keeps the upper limit from falling below the lower one, which std::clamp requires.
        at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - panel_->width())));
        at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - panel_->height())));
    }
    panel_->move(at);
    panel_->show();
    panel_->activateWindow();
}

}  // namespace moravel::desktop
