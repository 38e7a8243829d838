#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QPushButton>

#include <QElapsedTimer>
#include <QThread>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "desktop/desktop_tray.h"
#include "desktop/qt_main_executor.h"
#include "desktop/panel_widget.h"
#include "desktop/setup_window.h"
#include "support/temp_dir.h"

namespace moravel::desktop {
namespace {

// One QApplication for the process; offscreen unless the run gives a display.
QApplication& application() {
    static int argc = 1;
    static char name[] = "desktop_widgets_test";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Never destroyed: Qt's own globals may be gone by the time static objects are.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

DesktopHostState pairedHost() {
    DesktopHostState host;
    host.hostName = "Desk";
    host.server.listening = true;
    host.server.port = 47900;
    host.server.code = "123456";
    app::PairedPhone phone;
    phone.id = *platform::UUID::parse("abcd1234-0000-4000-8000-000000000000");
    phone.appBuild = "80";
    host.server.phones = {phone};
    return host;
}

QPushButton* buttonTitled(QWidget& root, const QString& title) {
    for (auto* button : root.findChildren<QPushButton*>())
        if (button->text() == title && button->isVisible()) return button;
    return nullptr;
}

class DesktopWidgets : public ::testing::Test {
protected:
    DesktopWidgets() { application(); }
    DesktopHostState host_ = pairedHost();
    DesktopSources sources() {
        return {[this] { return host_; }, {}, {}, {}};
    }
};

TEST_F(DesktopWidgets, PanelShowsPairedPhoneAndRemoveForgetsIt) {
    std::vector<platform::UUID> forgotten;
    DesktopActions actions;
    actions.forgetPhone = [&](const platform::UUID& id) { forgotten.push_back(id); };
    DesktopPanelWidget panel(sources(), actions);
    panel.show();
    QApplication::processEvents();

    auto* code = panel.findChild<QLabel*>("code");
    ASSERT_TRUE(code);
    EXPECT_EQ(code->text(), "123 456");
    bool named = false;
    for (auto* label : panel.findChildren<QLabel*>())
        if (label->isVisible() && label->text() == "iPhone ABCD · build 80") named = true;
    EXPECT_TRUE(named);

    auto* remove = buttonTitled(panel, "Remove");
    ASSERT_TRUE(remove);
    remove->click();
    ASSERT_EQ(forgotten.size(), 1u);
    EXPECT_EQ(forgotten[0], host_.server.phones[0].id);

    // The server publishes the new state; the row goes.
    host_.server.phones.clear();
    panel.refresh();
    QApplication::processEvents();
    EXPECT_FALSE(buttonTitled(panel, "Remove"));
}

TEST_F(DesktopWidgets, StepButtonsSwitchTabs) {
    DesktopSetupWindow window(sources(), {}, "1.2", "45");
    window.show();
    QApplication::processEvents();
    EXPECT_EQ(window.tabs()->currentIndex(), DesktopSetupWindow::setupTab);
    buttonTitled(window, "2. Choose optional abilities")->click();
    EXPECT_EQ(window.tabs()->currentIndex(), DesktopSetupWindow::downloadsTab);
    window.showTab(DesktopSetupWindow::setupTab);
    QApplication::processEvents();
    buttonTitled(window, "3. Pair your iPhone")->click();
    EXPECT_EQ(window.tabs()->currentIndex(), DesktopSetupWindow::pairTab);
}

TEST_F(DesktopWidgets, CopyCodePutsTheSixDigitsOnTheClipboard) {
    DesktopSetupWindow window(sources(), {}, "1.2", "45");
    window.show();
    window.showTab(DesktopSetupWindow::pairTab);
    QApplication::processEvents();
    QApplication::clipboard()->setText("something else");
    auto* copy = buttonTitled(window, "Copy Code");
    ASSERT_TRUE(copy);
    copy->click();
    EXPECT_EQ(QApplication::clipboard()->text(), "123456");

    host_.server.code.clear();
    window.refresh();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(buttonTitled(window, "Copy Code"));
    EXPECT_EQ(window.findChild<QLabel*>("pairingCode")->text(), "Waiting for pairing code…");
}

TEST_F(DesktopWidgets, NoticesSheetTextIsReplacedInPlace) {
    DesktopSetupWindow window(sources(), {}, "1.2", "45");
    window.show();
    window.showTab(DesktopSetupWindow::aboutTab);
    QApplication::processEvents();
    buttonTitled(window, "Open-source Licenses")->click();
    QApplication::processEvents();
    QDialog* sheet = window.noticesSheet();
    ASSERT_TRUE(sheet->isVisible());
    ASSERT_TRUE(window.notices());
    EXPECT_NE(window.notices()->find("libcurl"), std::string::npos);

    window.showNotices("second text");
    QApplication::processEvents();
    EXPECT_EQ(window.noticesSheet(), sheet);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->findChild<QPlainTextEdit*>()->toPlainText(), "second text");

    buttonTitled(*sheet, "Done")->click();
    QApplication::processEvents();
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_FALSE(window.notices());
}

TEST_F(DesktopWidgets, TrayIconAppearsAndOpensThePanel) {
    MORAVEL_REQUIRE_SERVICE("display");
    if (!DesktopTray::available()) GTEST_SKIP() << "no tray host on this display";
    DesktopTray tray(sources(), {});
    tray.show();
    QApplication::processEvents();
    EXPECT_TRUE(tray.icon().isVisible());
    tray.togglePanel();
    QApplication::processEvents();
    EXPECT_TRUE(tray.panel().isVisible());
    EXPECT_TRUE(buttonTitled(tray.panel(), "Remove"));
}

// Runs Qt's loop until `done` or five seconds have passed.
bool spinUntil(const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 5000) QApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// The download manager's coroutines and timers run on the main executor: they must resume
// on Qt's thread, and work posted from other threads must land there too.
TEST_F(DesktopWidgets, MainExecutorResumesCoroutinesAndTimersOnQtsThread) {
    QtMainExecutor main;
    EXPECT_TRUE(main.isMainThread());

    std::vector<bool> onMain;
    bool finished = false;
    boost::asio::any_io_executor executor = main.executor();
    boost::asio::co_spawn(
        executor,
        [&]() -> boost::asio::awaitable<void> {
            onMain.push_back(main.isMainThread());
            boost::asio::steady_timer timer(executor, std::chrono::milliseconds(20));
            co_await timer.async_wait(boost::asio::use_awaitable);
            onMain.push_back(main.isMainThread());
            // A timer that never expires on its own, cancelled from outside, as the download
            // manager's waiters are.
            boost::asio::steady_timer wake(executor, boost::asio::steady_timer::time_point::max());
            main.post([&wake] { wake.cancel(); });
            boost::system::error_code error;
            co_await wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, error));
            onMain.push_back(main.isMainThread() && error == boost::asio::error::operation_aborted);
        },
        [&](std::exception_ptr) { finished = true; });
    // Nothing runs inline: the coroutine starts on the next turn of the loop.
    EXPECT_TRUE(onMain.empty());
    ASSERT_TRUE(spinUntil([&] { return finished; }));
    EXPECT_EQ(onMain, (std::vector<bool>{true, true, true}));

    bool posted = false;
    std::thread other([&] { main.post([&] { posted = main.isMainThread(); }); });
    other.join();
    EXPECT_TRUE(spinUntil([&] { return posted; }));
}

}  // namespace
}  // namespace moravel::desktop
