// The desktop host as the program runs it, with the views and the download manager real and
// no phone server.
#include "desktop/desktop_host.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "models/host_models.h"
#include "qt_spin.h"
#include "runtime/thread_pools.h"

namespace moravel::desktop {
namespace {

// The program's arguments, which the Qt application keeps for its whole life.
int argc = 1;
char programName[] = "desktop_host_test";
char* argv[] = {programName, nullptr};

void useOffscreenWithoutDisplay() {
    if (std::getenv("DISPLAY") == nullptr) qputenv("QT_QPA_PLATFORM", "offscreen");
}

// "Check Installed Files" ends like an install: the catalog is loaded again and the host is
// told, so the phones hear the fresh model list.
TEST(DesktopHostTest, CheckInstalledFilesReloadsTheCatalogAndTellsTheHost) {
    useOffscreenWithoutDisplay();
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

// A download change during the first catalog load starts a second load. The first, now
// overtaken, writes nothing more: the host hears one checked list, and what was to follow
// each load still happens, once.
TEST(DesktopHostTest, AnOvertakenCatalogLoadWritesNothing) {
    useOffscreenWithoutDisplay();
    // One thread, held shut until both loads wait on it, so that their file checks interleave.
    runtime::ComputePool blocking(1);
    std::promise<void> gate;
    boost::asio::post(blocking.executor(), [shut = gate.get_future()] { shut.wait(); });
    struct Opener {
        std::promise<void>& gate;
        bool opened = false;
        void open() {
            if (!opened) gate.set_value();
            opened = true;
        }
        ~Opener() { open(); }
    } opener{gate};

    DesktopHost host(argc, argv);
    int checkedLoads = 0;
    int downloadsChanged = 0;
    std::size_t loaded = 0;
    DesktopHost::Services services;
    services.resources = models::hostResourcesDirectory();
    services.blocking = &blocking;
    services.modelsChanged = [&](const std::vector<models::HostModel>& models, bool checked) {
        checkedLoads += checked;
        loaded = models.size();
    };
    services.downloadsChanged = [&] { ++downloadsChanged; };
    host.start(std::move(services));
    ASSERT_GE(loaded, 2u);  // the first load has more than one file to check
    ASSERT_TRUE(host.state().checkingModels);

    // The second load begins while the first waits for its first file check.
    bool secondBegun = false;
    auto change = [&]() -> boost::asio::awaitable<void> {
        co_await host.downloads().didChange()();
        secondBegun = true;
    };
    boost::asio::co_spawn(host.mainThread().executor(), change(), boost::asio::detached);
    ASSERT_TRUE(spinUntil([&] { return secondBegun; }));
    EXPECT_EQ(checkedLoads, 0);

    opener.open();
    ASSERT_TRUE(spinUntil([&] { return checkedLoads >= 1 && downloadsChanged >= 1; }, 20000));
    // Time for an overtaken load's remaining checks to come back, were it still running.
    spinUntil([] { return false; }, 1000);
    EXPECT_EQ(checkedLoads, 1);
    EXPECT_EQ(downloadsChanged, 1);
    EXPECT_FALSE(host.state().checkingModels);
    EXPECT_EQ(host.state().models.size(), loaded);
    // The first load's sequel ran too: the download manager has its packages.
    EXPECT_FALSE(host.downloads().packages().empty());
}

// A catalog that can't be read still ends the first check: the host hears an empty checked
// list (work waiting for the check goes on), and the window says what went wrong.
TEST(DesktopHostTest, AnUnreadableCatalogEndsTheFirstCheckWithNoModels) {
    useOffscreenWithoutDisplay();
    DesktopHost host(argc, argv);

    int checkedLoads = 0;
    std::size_t loaded = 1;
    DesktopHost::Services services;
    services.resources = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "no-resources";
    services.modelsChanged = [&](const std::vector<models::HostModel>& models, bool checked) {
        checkedLoads += checked;
        loaded = models.size();
    };
    host.start(std::move(services));
    ASSERT_TRUE(spinUntil([&] { return checkedLoads == 1; }, 20000));
    EXPECT_EQ(loaded, 0u);
    EXPECT_FALSE(host.state().checkingModels);
    ASSERT_TRUE(host.state().problem);
    EXPECT_NE(host.state().problem->find("Could not load the model catalog"), std::string::npos);
}

}  // namespace
}  // namespace moravel::desktop
