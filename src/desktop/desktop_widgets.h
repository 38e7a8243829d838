#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QLayout>
#include <QPixmap>
#include <string>

#include "desktop/desktop_state.h"

namespace moravel::desktop {

// Small drawing helpers shared by the panel and the setup window.
QString qtext(const std::string& text);
QLabel* makeLabel(const std::string& text, Tint tint = Tint::primary, int pointDelta = 0, bool bold = false,
                  bool selectable = false);
void applyTint(QLabel* label, Tint tint);
// Deletes every item and widget of `layout`, nested layouts included.
void clearLayout(QLayout* layout);
// The program's icon, drawn here so that no image plugin is needed; `busy` while work runs.
QPixmap programIcon(int size, bool busy = false);
// After an "Open at Login" change: the checkbox shows the host's real state again, also when
// a refused change leaves every other shown value as it was (no redraw would reset it).
void showRealState(QAbstractButton* toggle, const std::function<DesktopHostState()>& host);
// Opens a web address or a local file with the desktop's default handler.
bool openWithDesktop(const std::string& url);

}  // namespace moravel::desktop
