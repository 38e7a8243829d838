/*
 * Runs the desktop side of the host on Qt's main thread: it finds out whether a display answers,
 * builds the updater, the download manager, the tray and the setup window, and keeps the state
 * they draw. The views pull copies through sources() and act through actions(), and changed()
 * tells the visible ones to pull again. A catalog load publishes the unchecked models first, then
 * checks them one by one on the blocking pool and posts each result back to the main thread.
 * start() must run before the setup window can be opened, because it creates both views.
 */
#include "desktop/desktop_host.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFileDialog>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <cstring>

#include "app/host_log.h"
#include "app/host_work_admission.h"
#include "desktop/desktop_widgets.h"
#include "desktop/login_item.h"
#include "models/desktop_model_catalog.h"
#include "models/host_models.h"

namespace moravel::desktop {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// True when a stream socket at `path` (a leading '@' names an abstract one) accepts.
bool socketAnswers(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero: with the 108 bytes Linux gives sun_path,
    // 107 is the longest accepted.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    // An abstract name is delimited by this length, not by a zero byte, so it must be exact.
    // "@/tmp/.X11-unix/X0" counts its 18 bytes, with '@' turned into the leading zero. The file
    // path "/tmp/.X11-unix/X0" has 17 bytes and counts one more for its terminator, which the
    // zeroed struct already holds.
    socklen_t length = offsetof(sockaddr_un, sun_path) + path.size();
    if (path[0] == '@') address.sun_path[0] = '\0';
    else ++length;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Connecting is the whole test and no byte is sent. A socket file left behind by a dead server
    // still exists but refuses, so looking for the file would not be enough.
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    ::close(fd);
    return ok;
}

// An absolute WAYLAND_DISPLAY is the socket path itself; any other value is a name inside
// XDG_RUNTIME_DIR. "wayland-0" with "/run/user/1000" probes "/run/user/1000/wayland-0". An unset
// or empty variable counts as no display, and no default name is tried.
bool waylandAnswers() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (!name || !*name) return false;
    if (name[0] == '/') return socketAnswers(name);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime && socketAnswers(std::string(runtime) + "/" + name);
}

bool x11Answers() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return false;
    const std::string text = display;
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    // A remote display (host:N) is left to Qt: only local ones can be probed cheaply.
    if (colon != 0 && text.compare(0, colon, "unix") != 0) return true;
    // Cuts the display number out from between the colon and an optional screen: in ":0.1" the
    // colon is at 0 and the dot at 2, which leaves one character, "0". Without a dot the count is
    // huge and substr stops at the end of the text.
    const std::string number = text.substr(colon + 1, text.find('.', colon) - colon - 1);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
    // An X server may listen on the abstract name, the socket file or both, so one answer is
    // enough.
    return socketAnswers("@/tmp/.X11-unix/X" + number) || socketAnswers("/tmp/.X11-unix/X" + number);
}

std::vector<models::ModelSpec> specsOf(const std::vector<models::HostModel>& models) {
    std::vector<models::ModelSpec> specs;
    for (const auto& model : models) specs.push_back(model.spec);
    return specs;
}

}  // namespace

// Needs only environment variables and sockets, so it can be asked before a QApplication exists.
// X11 is probed only when Wayland does not answer.
bool displayAnswers() {
    return waylandAnswers() || x11Answers();
}

// QApplication keeps referring to argc and argv, so both must outlive this object. It is the first
// member, hence built before the executor and the timers and destroyed after them.
DesktopHost::DesktopHost(int& argc, char** argv)
    : application_(argc, argv), main_(std::make_unique<QtMainExecutor>()) {
    QApplication::setApplicationName(productName);
    // Desktops use this name to match the windows to the installed moravel-host.desktop entry.
    QApplication::setDesktopFileName("moravel-host");
    QApplication::setWindowIcon(QIcon(programIcon(64)));
    // The host keeps serving phones with every window closed.
    QApplication::setQuitOnLastWindowClosed(false);
}

// Callbacks hold alive_ weakly and test expired(), so they turn into no-ops once the member is
// released. It is declared after ownBlocking_ and therefore goes before that pool does.
DesktopHost::~DesktopHost() {
    *alive_ = false;
}

SingleInstance::Claim DesktopHost::claimInstance() {
    // The test of setup_ covers a call that comes between the claim and start(), when there is no
    // window to bring forward.
    return instance_.claim([this] {
        if (setup_) openSetup();
    });
}

// The order matters: the updater and the download manager come before the views, whose sources
// dereference both without a test, and the fallbacks for the pool and the admission come before
// the environment that copies their pointers.
void DesktopHost::start(Services services) {
    services_ = std::move(services);
    state_.hostName = services_.hostName;
    state_.launchAtLogin = LoginItem().isEnabled();

    DesktopUpdater::Environment update;
    update.main = main_.get();
    update.open = [](const fs::path& file) { return openWithDesktop(file.string()); };
    updater_ = std::make_unique<DesktopUpdater>(std::move(update));
    updater_->observe([this] { changed(); });

    if (!services_.blocking) {
        ownBlocking_ = std::make_unique<runtime::ComputePool>(2);
        services_.blocking = ownBlocking_.get();
    }
    if (!services_.admission) {
        ownAdmission_ = std::make_unique<app::HostWorkAdmission>();
        services_.admission = ownAdmission_.get();
    }
    models::DesktopDownloads::Environment files;
    files.main = main_->executor();
    files.blocking = services_.blocking;
    files.admission = services_.admission;
    files.prepareRemoval = services_.prepareRemoval;
    downloads_ = std::make_shared<models::DesktopDownloads>(std::move(files));
    // The prompts run later than this line, so setup_.get() yields the window created further down
    // and not the null it still is here.
    downloads_->setPrompts({
        .confirmRemoval =
            [this](const std::string& message, const std::string& detail) {
                QMessageBox box(QMessageBox::Warning, QString::fromStdString(message), QString::fromStdString(message),
                                QMessageBox::NoButton, setup_.get());
                box.setInformativeText(QString::fromStdString(detail));
                QPushButton* remove = box.addButton("Remove", QMessageBox::DestructiveRole);
                box.addButton(QMessageBox::Cancel);
                box.exec();
                // "Remove" is a custom button, so the clicked button is compared instead of the
                // result of exec(). Escape or closing the box counts as Cancel and answers false.
                return box.clickedButton() == remove;
            },
        .chooseFolder =
            [this](const fs::path& start, const std::string& prompt,
                   const std::string& message) -> std::optional<fs::path> {
                // The dialog has no message line of its own: the message is its title.
                QFileDialog dialog(setup_.get(), QString::fromStdString(message),
                                   QString::fromStdString(start.string()));
                dialog.setFileMode(QFileDialog::Directory);
                dialog.setOption(QFileDialog::ShowDirsOnly);
                dialog.setLabelText(QFileDialog::Accept, QString::fromStdString(prompt));
                if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
                    return std::nullopt;
                return fs::path(dialog.selectedFiles().front().toStdString());
            },
        .openFolder = [](const fs::path& folder) { openWithDesktop(folder.string()); }});
    downloads_->observe([this](models::DesktopDownloads::Property) { changed(); });
    std::weak_ptr<bool> alive = alive_;
    // A coroutine lambda reads its captures from the function object and not from its own frame,
    // so the stored function must stay in place until the coroutine ends.
    downloads_->setDidChange([this, alive]() -> asio::awaitable<void> {
        if (alive.expired()) co_return;
        // This does not wait for the load: the coroutine ends once the first model check is
        // queued, and the function passed here runs when the newest load finishes.
        loadCatalog([this] {
            if (services_.downloadsChanged) services_.downloadsChanged();
            else broadcastWelcome();
        });
    });

    tray_ = std::make_unique<DesktopTray>(sources(), actions());
    setup_ = std::make_unique<DesktopSetupWindow>(sources(), actions(), DesktopUpdater::builtInVersion(),
                                                  DesktopUpdater::builtInBuild());
    showTrayWhenAvailable();
    if (!state_.trayShown) {
        // Without a tray the setup window is the only way in; a tray host that starts later
        // (a panel extension, a tray program) gets the icon.
        app::hostLog("no system tray: showing the setup window");
        openSetup();
        trayTimer_.setInterval(2000);
        // The connection has no context object, but the timer is a member and goes with the host,
        // so it cannot fire on a destroyed one.
        QObject::connect(&trayTimer_, &QTimer::timeout, [this] { showTrayWhenAvailable(); });
        trayTimer_.start();
    }

    // Media jobs are noticed only by polling, so the icon can lag behind them by up to half a
    // second.
    activityTimer_.setInterval(500);
    QObject::connect(&activityTimer_, &QTimer::timeout, [this] { updateBusy(); });
    activityTimer_.start();

    // The first check: the catalog, then the packages built from it and their files.
    loadCatalog([this] {
        // Also reached when the load failed: the models are then empty, the manager gets the
        // packages of an empty list, and the welcome still goes out after the refresh.
        downloads_->setPackages(models::DesktopModelCatalog::packages(specsOf(state_.models)));
        refreshDownloads([this] { broadcastWelcome(); });
    });
}

// Each function builds a fresh copy when called, so a view holds no reference into the host's
// state. They capture this, which holds because the host owns the views that keep them.
DesktopSources DesktopHost::sources() {
    return {
        .host = [this] { return state_; },
        .activity = [this] { return services_.activity ? services_.activity->snapshot() : app::HostActivity::Snapshot{}; },
        .update =
            [this] {
                return UpdateStatus{.checking = updater_->checking(), .message = updater_->message(),
                                    .failed = updater_->failed()};
            },
        .downloads = [this] { return DownloadsView::from(*downloads_); },
    };
}

DesktopActions DesktopHost::actions() {
    DesktopActions actions;
    actions.forgetPhone = [this](const platform::UUID& id) {
        if (services_.server) services_.server->forgetPhone(id);
    };
    actions.setLaunchAtLogin = [this](bool enabled) { setLaunchAtLogin(enabled); };
    actions.checkForUpdates = [this] { updater_->check(); };
    actions.openSetup = [this] { openSetup(); };
    actions.quit = [this] { quit(); };
    actions.install = [this](const models::DesktopModelCatalog::Package& package) { downloads_->install(package); };
    actions.remove = [this](const models::DesktopModelCatalog::Package& package) { downloads_->remove(package); };
    actions.pauseInstall = [this] { downloads_->pause(); };
    actions.chooseFolder = [this] { downloads_->chooseFolder(); };
    actions.useDefaultFolder = [this] { downloads_->useDefaultFolder(); };
    actions.showFolder = [this] { downloads_->showInFinder(); };
    actions.checkInstalledFiles = [this] {
        // The completion handler drops the exception, so a check that throws ends here without a
        // message.
        asio::co_spawn(main_->executor(), checkInstalledFiles(), [](std::exception_ptr) {});
    };
    actions.openURL = [](const std::string& url) { openWithDesktop(url); };
    actions.openNetworkSettings = [] {
        // The desktop's own network settings, when one of the usual tools is there.
        for (const auto& [program, arguments] :
             {std::pair<QString, QStringList>{"gnome-control-center", {"network"}},
              {"systemsettings", {"kcm_networkmanagement"}},
              {"nm-connection-editor", {}}})
            if (QProcess::startDetached(program, arguments)) return;
        app::hostLog("no network settings program found");
    };
    return actions;
}

void DesktopHost::showTrayWhenAvailable() {
    if (state_.trayShown || !DesktopTray::available()) return;
    tray_->show();
    // During the direct call from start() the timer is not running yet, so an active timer means
    // that the tray came late.
    if (trayTimer_.isActive()) app::hostLog("system tray appeared: showing the tray icon");
    trayTimer_.stop();
    state_.trayShown = true;
    changed();
}

void DesktopHost::openSetup() {
    if (tray_ && tray_->panel().isVisible()) tray_->panel().hide();
    // changed() skips a hidden window, so its contents may be stale and are refilled before it
    // shows.
    setup_->refresh();
    // Clears only the minimized bit, so a maximized window comes back maximized.
    setup_->setWindowState(setup_->windowState() & ~Qt::WindowMinimized);
    setup_->show();
    setup_->raise();
    setup_->activateWindow();
}

// Hidden views are skipped because opening them refreshes them anyway. The null tests are needed
// since observers and start() can get here before both views exist.
void DesktopHost::changed() {
    if (tray_ && tray_->panel().isVisible()) tray_->panel().refresh();
    if (setup_ && setup_->isVisible()) setup_->refresh();
}

void DesktopHost::applyServerState(link::HostServer::State state) {
    if (state_.server == state) return;
    state_.server = std::move(state);
    changed();
}

void DesktopHost::setRunning(std::int64_t count) {
    if (state_.running == count) return;
    state_.running = count;
    // Updates the icon at once instead of at the timer's next tick.
    updateBusy();
    changed();
}

void DesktopHost::updateBusy() {
    // Busy while a reply, a count, a photo question or a media job runs.
    bool busy = state_.running > 0;
    if (!busy && services_.activity) busy = !services_.activity->snapshot().jobs.empty();
    if (tray_) tray_->setBusy(busy);
}

void DesktopHost::setLaunchAtLogin(bool enabled) {
    // Clears whatever problem is shown, including one left by a catalog load.
    state_.problem.reset();
    LoginItem item;
    try {
        item.setEnabled(enabled);
    } catch (const std::exception& error) {
        app::hostLog(std::string("login item change failed: ") + error.what());
        state_.problem = std::string("Open at Login could not be changed: ") + error.what();
    }
    // Reads the setting back after success and failure alike, so the switch shows what is in force
    // and not what was asked for.
    state_.launchAtLogin = item.isEnabled();
    changed();
}

void DesktopHost::loadCatalog(std::function<void()> then) {
    // A newer load overtakes a running one: the older writes nothing more, and what was to
    // follow it follows the newer one instead.
    const std::uint64_t load = ++catalogLoads_;
    // The list is shared by all loads. If load 1 is still checking when an install starts load 2,
    // load 1's next result is dropped because its number is no longer the newest, and the
    // functions queued for it run when load 2 ends.
    if (then) afterCatalogLoad_.push_back(std::move(then));
    state_.checkingModels = true;
    changed();
    std::vector<models::HostModel> loaded;
    try {
        loaded = services_.resources.empty()
                     ? models::loadBundledHostModels()
                     : models::loadBundledHostModels(services_.resources, models::modelsDirectory());
    } catch (const std::exception& error) {
        app::hostLog(std::string("catalog failed: ") + error.what());
        state_.problem = std::string("Could not load the model catalog: ") + error.what();
        // The first check is over even so: work waiting for it sees no models rather than
        // waiting on. A later failure keeps the models the host already has.
        if (services_.modelsChanged && state_.models.empty()) services_.modelsChanged({}, true);
        // A failed load also runs the waiting functions, so the startup steps chained to it still
        // happen.
        finishCatalogLoad();
        return;
    }
    // Copied, because the loaded list itself moves into the shared vector that the checks update.
    state_.models = loaded;
    if (services_.modelsChanged) services_.modelsChanged(state_.models, false);
    changed();
    checkNext(std::make_shared<std::vector<models::HostModel>>(std::move(loaded)), 0, load);
}

// Walks the list by posting from the main thread to the pool and back, so the stack does not grow
// with the number of models. With three models, indexes 0 to 2 are checked and index 3 reports the
// finished list; an empty list ends at once.
void DesktopHost::checkNext(std::shared_ptr<std::vector<models::HostModel>> loaded, std::size_t index,
                            std::uint64_t load) {
    if (index >= loaded->size()) {
        if (services_.modelsChanged) services_.modelsChanged(*loaded, true);
        finishCatalogLoad();
        return;
    }
    // One file at a time, hashed on the pool for blocking work (a cache hit after the first run).
    auto model = (*loaded)[index];
    std::weak_ptr<bool> alive = alive_;
    // The pool thread gets its own copy of the model and the executor's pointer, so it reads no
    // member of the host. The shared vector is touched on the main thread only.
    auto* main = main_.get();
    asio::post(services_.blocking->executor(),
               [main, alive, model = std::move(model), loaded, index, load, this]() mutable {
                   auto checked = model.refreshed();
                   main->post([alive, checked = std::move(checked), loaded, index, load, this]() mutable {
                       // expired() must be tested first: catalogLoads_ is a member and may be read
                       // only while the host exists.
                       if (alive.expired() || load != catalogLoads_) return;
                       (*loaded)[index] = std::move(checked);
                       // The checked ones, then those still to check, as loaded.
                       state_.models = *loaded;
                       if (services_.modelsChanged) services_.modelsChanged(state_.models, false);
                       changed();
                       checkNext(std::move(loaded), index + 1, load);
                   });
               });
}

void DesktopHost::finishCatalogLoad() {
    state_.checkingModels = false;
    changed();
    // The list is taken out before anything runs, because a function may start another load that
    // queues its own follow-up. That one must wait for its own load and must not change the vector
    // being walked.
    auto after = std::move(afterCatalogLoad_);
    afterCatalogLoad_.clear();
    for (auto& then : after) then();
}

void DesktopHost::refreshDownloads(std::function<void()> then) {
    // The follow-up runs whether the refresh succeeded or threw, so the welcome after the first
    // check does not depend on it.
    asio::co_spawn(main_->executor(), downloads_->refresh(), [then = std::move(then)](std::exception_ptr) {
        if (then) then();
    });
}

asio::awaitable<void> DesktopHost::checkInstalledFiles() {
    co_await downloads_->refresh();
    // As after an install: the host reloads its catalog and greets the phones again.
    if (const auto& didChange = downloads_->didChange()) co_await didChange();
}

void DesktopHost::broadcastWelcome() {
    // Without a server or an executor there is nobody to greet. The broadcast itself runs on the
    // io executor, not on the main thread.
    if (!services_.server || !services_.io) return;
    asio::co_spawn(services_.io, services_.server->broadcastWelcome(), asio::detached);
}

int DesktopHost::exec() {
    return QApplication::exec();
}

// Only ends the loop: exec() returns to its caller, and the views and pools go later with the host
// object.
void DesktopHost::quit() {
    QApplication::quit();
}

}  // namespace moravel::desktop
