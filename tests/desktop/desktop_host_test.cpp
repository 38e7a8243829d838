// The desktop host as the program runs it, with the views and the download manager real and
// no phone server.
#include "desktop/desktop_host.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <cstdlib>

#include "models/host_models.h"
#include "qt_spin.h"

namespace moravel::desktop {
namespace {

// "Check Installed Files" ends like an install: the catalog is loaded again and the host is
// told, so the phones hear the fresh model list.
TEST(DesktopHostTest, CheckInstalledFilesReloadsTheCatalogAndTellsTheHost) {
    if (std::getenv("DISPLAY") == nullptr) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "desktop_host_test";
    static char* argv[] = {name, nullptr};
    DesktopHost host(argc, argv);

    int checkedLoads = 0;
    int downloadsChanged = 0;
    DesktopHost::Services services;
    services.resources = models::hostResourcesDirectory();
    services.modelsChanged = [&](const std::vector<models::HostModel>&, bool checked) {
        checkedLoads += checked;
    };
    services.downloadsChanged = [&] { ++downloadsChanged; };
    host.start(std::move(services));

    auto& window = host.setupWindow();
    window.showTab(DesktopSetupWindow::downloadsTab);
    window.show();
    QPushButton* check = nullptr;
    // The first check of the catalog and the files runs before the button can be pressed.
    ASSERT_TRUE(spinUntil([&] {
        window.refresh();
        check = nullptr;
        for (auto* button : window.findChildren<QPushButton*>("Check Installed Files"))
            if (button->isVisible()) check = button;
        return checkedLoads == 1 && check && check->isVisible() && check->isEnabled();
    }, 20000));
    EXPECT_EQ(downloadsChanged, 0);

    check->click();
    EXPECT_TRUE(spinUntil([&] { return downloadsChanged == 1; }, 20000));
    EXPECT_EQ(checkedLoads, 2);
}

}  // namespace
}  // namespace moravel::desktop
