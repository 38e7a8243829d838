#pragma once

#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <optional>

#include "desktop/panel_model.h"

namespace moravel::desktop {

// The tray panel: one 340-point column drawn from PanelModel. It redraws when refresh() is
// called (the host calls it on each change) and every 0.5 seconds while shown.
class DesktopPanelWidget : public QWidget {
public:
    DesktopPanelWidget(DesktopSources sources, DesktopActions actions, QWidget* parent = nullptr);

    void refresh();
    const std::optional<PanelModel>& model() const { return model_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void render(const PanelModel& model);

    DesktopSources sources_;
    DesktopActions actions_;
    QVBoxLayout* column_;
    QTimer timer_;
    std::optional<PanelModel> model_;
};

}  // namespace moravel::desktop
