#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QPushButton>

#include <QElapsedTimer>
#include <QThread>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include "desktop/desktop_tray.h"
#include "desktop/qt_main_executor.h"
#include "desktop/panel_widget.h"
#include "desktop/setup_window.h"
#include "desktop/single_instance.h"
#include "qt_spin.h"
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

QCheckBox* checkboxTitled(QWidget& root, const QString& title) {
    for (auto* box : root.findChildren<QCheckBox*>())
        if (box->text() == title && box->isVisible()) return box;
    return nullptr;
}

// The login item refuses every change: each time the checkbox must show the real state again,
// also when the problem line already holds the same sentence and nothing else would redraw.
TEST_F(DesktopWidgets, RefusedOpenAtLoginSpringsBackEveryTime) {
    int attempts = 0;
    DesktopActions actions;
    actions.setLaunchAtLogin = [&](bool) {
        ++attempts;
        host_.problem = "Open at Login could not be changed: refused";
    };
    DesktopPanelWidget panel(sources(), actions);
    DesktopSetupWindow window(sources(), actions, "1.2", "45");
    struct Place {
        const char* name;
        QWidget* root;
        int tab;
        QString title;
    };
    const Place places[] = {{"panel", &panel, -1, "Open at Login"},
                            {"setup tab", &window, DesktopSetupWindow::setupTab, "Open Moravel Desktop at Login"},
                            {"pair tab", &window, DesktopSetupWindow::pairTab, "Open Moravel Desktop at Login"}};
    for (const auto& place : places) {
        SCOPED_TRACE(place.name);
        host_.problem.reset();
        place.root->show();
        if (place.tab >= 0) window.showTab(place.tab);
        QApplication::processEvents();
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            QCheckBox* box = checkboxTitled(*place.root, place.title);
            ASSERT_TRUE(box);
            box->click();
            // A redraw, then the showing of its new widgets.
            QApplication::processEvents();
            QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QApplication::processEvents();
            box = checkboxTitled(*place.root, place.title);
            ASSERT_TRUE(box);
            EXPECT_FALSE(box->isChecked());
        }
        place.root->hide();
    }
    EXPECT_EQ(attempts, 9);
}

// A chat package partly on disk: the Setup tab shows "Remove…" but never enabled, and a
// disabled button must not keep the red of one that can be pressed.
TEST_F(DesktopWidgets, DisabledRemoveLooksDisabled) {
    models::HostModel chat;
    chat.spec.id = "chat";
    chat.spec.displayName = "Chat";
    host_.models = {chat};
    host_.checkingModels = false;
    DownloadsView downloads;
    DownloadsView::Entry entry;
    entry.package.id = "chat";
    entry.package.title = "Chat";
    downloads.packages = {entry};
    downloads.present = {"chat"};
    DesktopSources withDownloads = sources();
    withDownloads.downloads = [&] { return downloads; };
    DesktopSetupWindow window(withDownloads, {}, "1.2", "45");
    window.show();
    QApplication::processEvents();
    auto* remove = buttonTitled(window, "Remove…");
    ASSERT_TRUE(remove);
    ASSERT_FALSE(remove->isEnabled());

    const auto redPixels = [](QWidget* widget) {
        const QImage image = widget->grab().toImage();
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.red() > 150 && c.green() < 80 && c.blue() < 80) ++count;
            }
        return count;
    };
    EXPECT_EQ(redPixels(remove), 0);
    // The same button, pressable, is red: the check above can see red.
    remove->setEnabled(true);
    EXPECT_GT(redPixels(remove), 0);
}

// Without a tray the window is the only view: it offers Quit and says what closing it does.
TEST_F(DesktopWidgets, WithoutTrayTheWindowOffersQuit) {
    int quits = 0;
    DesktopActions actions;
    actions.quit = [&] { ++quits; };
    const auto captionShown = [](QWidget& root, const char* text) {
        for (auto* label : root.findChildren<QLabel*>())
            if (label->isVisible() && label->text() == text) return true;
        return false;
    };
    host_.trayShown = false;
    DesktopSetupWindow window(sources(), actions, "1.2", "45");
    window.show();
    QApplication::processEvents();
    auto* quit = buttonTitled(window, "Quit Moravel Desktop");
    ASSERT_TRUE(quit);
    quit->click();
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(captionShown(window, setup_texts::loginCaptionWithoutTray));

    host_.trayShown = true;
    window.refresh();
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(buttonTitled(window, "Quit Moravel Desktop"));
    EXPECT_TRUE(captionShown(window, setup_texts::loginCaption));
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

// A second start finds the first through the lock and its socket and makes it show itself; a
// socket file left by a process that died does not stand in the way.
TEST_F(DesktopWidgets, SecondInstanceHandsOverToTheFirst) {
    testing::TempDir dir{"instance"};
    const auto folder = dir / "instance";
    std::filesystem::create_directories(folder);
    {
        // The socket file of a host that was killed: bound, never unlinked.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (folder / "instance.socket").string();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }

    int shown = 0;
    SingleInstance first(folder);
    ASSERT_EQ(first.claim([&] { ++shown; }), SingleInstance::Claim::first);

    // The second asks from its own thread: the first answers on Qt's loop here.
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        std::optional<SingleInstance::Claim> claim;
        std::atomic<bool> answered{false};
        std::thread second([&] {
            SingleInstance other(folder);
            claim = other.claim([] {});
            answered = true;
        });
        spinUntil([&] { return answered.load(); });
        second.join();
        EXPECT_EQ(claim, SingleInstance::Claim::handedOver);
        EXPECT_EQ(shown, start);
    }
}

}  // namespace
}  // namespace moravel::desktop
