/*
 * Builds the setup window once, then keeps its four tabs in step with the host by polling.
 * refresh() pulls fresh state from the sources, turns it into one model per tab and redraws just
 * those tabs whose model differs from the stored one. The render functions empty a tab's column
 * and fill it again, so widgets inside the tabs are short-lived while the pages, header and
 * notices sheet stay. Clicks go out through the action callbacks, and their effect comes back with
 * a later refresh(). Package buttons carry an id that is looked up in the latest downloads view
 * when pressed.
 */
#include "desktop/setup_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>

#include "desktop/desktop_widgets.h"

namespace moravel::desktop {
namespace {

// Creates a push button whose object name is its title. "A & B" is handed to Qt as "A && B" and
// drawn with a single "&", while the object name keeps the undoubled form. Names can repeat, for
// example when several rows offer "Install".
QPushButton* button(const std::string& title, bool enabled = true) {
    // A lone "&" would mark a shortcut letter and vanish from the title.
    auto* b = new QPushButton(qtext(title).replace('&', "&&"));
    b->setObjectName(qtext(title));
    b->setEnabled(enabled);
    return b;
}

// Actions may be left unset, and invoking an empty std::function throws, so parameterless actions
// are run through here. Actions with an argument make the same test where they are connected.
void call(const std::function<void()>& action) {
    if (action) action();
}

}  // namespace

// Builds the permanent parts, connects the signals, then fills the tabs with a first refresh().
// That call has to stay last because it uses quit_, problem_ and the pages' columns.
DesktopSetupWindow::DesktopSetupWindow(DesktopSources sources, DesktopActions actions, std::string version,
                                       std::string build, QWidget* parent)
    : QWidget(parent),
      sources_(std::move(sources)),
      actions_(std::move(actions)),
      version_(std::move(version)),
      build_(std::move(build)),
      problem_(makeLabel("", Tint::red, 0, false, true)),
      tabs_(new QTabWidget),
      sheet_(new QDialog(this)),
      noticesText_(new QPlainTextEdit) {
    setWindowTitle(productName);
    setWindowIcon(QIcon(programIcon(128)));
    setMinimumSize(650, 570);
    resize(720, 650);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(14);
    auto* header = new QHBoxLayout;
    auto* icon = new QLabel;
    icon->setPixmap(programIcon(52));
    header->addWidget(icon);
    auto* names = new QVBoxLayout;
    names->setSpacing(4);
    names->addWidget(makeLabel(productName, Tint::primary, 4, true));
    names->addWidget(makeLabel(setup_texts::tagline, Tint::secondary));
    header->addLayout(names);
    header->addStretch();
    // Without a tray icon the tray panel's Quit is out of reach: the window offers it.
    quit_ = button(setup_texts::quit);
    // Hidden until refresh() has read from the host state whether a tray icon is shown.
    quit_->setVisible(false);
    connect(quit_, &QPushButton::clicked, this, [this] { call(actions_.quit); });
    header->addWidget(quit_, 0, Qt::AlignTop);
    stack->addLayout(header);
    stack->addWidget(problem_);
    stack->addWidget(tabs_);

    const char* titles[] = {"Setup", "Downloads", "Pair iPhone", "About"};
    // The index picks the title, the slot in pages_ and, through the order of the addTab() calls,
    // the position in the tab bar. The titles must therefore follow the order of the Tab enum, or
    // showTab() would open a different page than the one named.
    for (int tab = setupTab; tab <= aboutTab; ++tab) pages_[tab] = addPage(titles[tab]);

    // The notices sheet: one sheet whose text is replaced in place.
    sheet_->setWindowTitle("Open-source licenses");
    sheet_->setFixedSize(650, 530);
    auto* sheetColumn = new QVBoxLayout(sheet_);
    sheetColumn->setContentsMargins(20, 20, 20, 20);
    sheetColumn->addWidget(makeLabel("Open-source licenses", Tint::primary, 1, true));
    noticesText_->setReadOnly(true);
    noticesText_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    sheetColumn->addWidget(noticesText_);
    auto* done = new QPushButton("Done");
    done->setDefault(true);
    connect(done, &QPushButton::clicked, sheet_, &QDialog::accept);
    // finished comes after Done as well as after Escape or closing the sheet, so notices() holds a
    // text only while the sheet is open.
    connect(sheet_, &QDialog::finished, this, [this] { notices_.reset(); });
    sheetColumn->addWidget(done, 0, Qt::AlignRight);

    // The interval is only set here. The timer starts when the Downloads tab is selected, since
    // the window opens on Setup.
    downloadsTimer_.setInterval(1000);
    connect(&downloadsTimer_, &QTimer::timeout, this, [this] { refresh(); });
    // Connected after the pages exist: adding the first tab to an empty QTabWidget already emits
    // currentChanged, and the refresh() below would then draw into columns that have not been
    // created. Every later tab change refreshes at once, so a newly chosen tab does not wait for
    // the timer.
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
        if (index == downloadsTab)
            downloadsTimer_.start();
        else
            downloadsTimer_.stop();
        refresh();
    });
    refresh();
}

// Adds a scrollable tab and returns its content widget and column. The scroll area owns the
// content and the tab widget owns the scroll area, so the returned pointers stay usable across
// redraws, which replace only what is inside the column.
DesktopSetupWindow::Page DesktopSetupWindow::addPage(const char* title) {
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(16);
    // The layout must be in place before the content is handed over, as a layout added later would
    // leave the content invisible.
    scroll->setWidget(content);
    tabs_->addTab(scroll, title);
    return {content, column};
}

// Goes through the tab widget, so the currentChanged handler switches the timer and refreshes.
// Choosing the tab that is already current emits no signal and does neither.
void DesktopSetupWindow::showTab(int tab) {
    tabs_->setCurrentIndex(tab);
}

void DesktopSetupWindow::showNotices(const std::string& text) {
    notices_ = text;
    noticesText_->setPlainText(qtext(text));
    // open() returns at once and leaves the sheet modal to this window. A sheet that is already up
    // just gets the new text.
    if (!sheet_->isVisible()) sheet_->open();
}

// Finds a package in the view stored by the last refresh(), or returns null when that view no
// longer lists the id. The pointer leads into downloads_, so it must not be kept beyond the next
// refresh().
const models::DesktopModelCatalog::Package* DesktopSetupWindow::package(const std::string& id) const {
    for (const auto& entry : downloads_.packages)
        if (entry.package.id == id) return &entry.package;
    return nullptr;
}

// Reads all sources, updates the header and redraws the tabs that changed. An unset source counts
// as default state. On the first call the stored models are empty optionals, which differ from any
// model, so all four tabs are drawn.
void DesktopSetupWindow::refresh() {
    const DesktopHostState host = sources_.host ? sources_.host() : DesktopHostState{};
    const UpdateStatus update = sources_.update ? sources_.update() : UpdateStatus{};
    // Kept as a member, unlike the other states, because install and remove clicks look up their
    // package here long after this call has returned.
    downloads_ = sources_.downloads ? sources_.downloads() : DownloadsView{};
    const auto activity = sources_.activity ? sources_.activity() : app::HostActivity::Snapshot{};

    quit_->setVisible(!host.trayShown);
    problem_->setText(qtext(host.problem.value_or("")));
    problem_->setVisible(host.problem.has_value());

    auto setup = SetupTabModel::make(host, downloads_);
    // The new model is stored before it is drawn: the renderer gets a reference to the stored
    // copy, and the next refresh() compares against exactly what is on screen. The other three
    // tabs work the same way.
    if (setup_ != setup) renderSetup(*(setup_ = std::move(setup)));
    auto downloads = DownloadsTabModel::make(downloads_, host.checkingModels,
                                             DownloadsTabModel::macBusy(activity, host.running));
    if (downloadsTab_ != downloads) renderDownloads(*(downloadsTab_ = std::move(downloads)));
    auto pair = PairTabModel::make(host);
    if (pair_ != pair) renderPair(*(pair_ = std::move(pair)));
    auto about = AboutTabModel::make(host, update, version_, build_);
    if (about_ != about) renderAbout(*(about_ = std::move(about)));
}

// Draws one package for both the Setup and the Downloads tab. Install, Resume and Retry differ
// only in their text, since all three start the same install action.
void DesktopSetupWindow::addPackageRow(QVBoxLayout* column, const PackageRowModel& row) {
    auto* box = new QVBoxLayout;
    box->setSpacing(6);
    auto* header = new QHBoxLayout;
    header->addWidget(makeLabel(row.title, Tint::primary, 1, true));
    header->addStretch();
    // A ready package has nothing left to start, so it gets a plain label in place of a button.
    if (row.control == PackageRowModel::Control::ready) {
        header->addWidget(makeLabel("✓ Ready", Tint::green));
    } else {
        auto* control = button(row.controlText, row.controlEnabled);
        // Captures a copy of the id, not the row or a package pointer, because both can be
        // replaced by a refresh() before the click. If the package has gone by then, the click
        // does nothing.
        connect(control, &QPushButton::clicked, this, [this, id = row.id] {
            if (const auto* p = package(id); p && actions_.install) actions_.install(*p);
        });
        header->addWidget(control);
    }
    if (row.showRemove) {
        auto* remove = button("Remove…", row.removeEnabled);
        // Red only while it can be pressed: disabled, it takes the style's disabled look.
        remove->setStyleSheet("QPushButton:enabled { color: #d70015; }");
        connect(remove, &QPushButton::clicked, this, [this, id = row.id] {
            if (const auto* p = package(id); p && actions_.remove) actions_.remove(*p);
        });
        header->addWidget(remove);
    }
    box->addLayout(header);
    box->addWidget(makeLabel(row.summary));
    box->addWidget(makeLabel(row.downloadLine, Tint::secondary, -1));
    if (row.includes) box->addWidget(makeLabel(*row.includes, Tint::secondary, -1));
    if (row.issue) box->addWidget(makeLabel(*row.issue, Tint::red, -1, false, true));
    column->addLayout(box);
}

// Adds the running install, the note and the error independently of each other, so an error can
// still be shown when no progress bar is. With an empty status it adds nothing.
void DesktopSetupWindow::addInstallStatus(QVBoxLayout* column, const InstallStatusModel& status) {
    if (status.progress) {
        auto* bar = new QProgressBar;
        bar->setRange(0, 1000);
        // Progress is taken as a fraction of one and shown in thousandths, cutting off the rest:
        // 0.4567 gives 456 of 1000.
        bar->setValue(static_cast<int>(*status.progress * 1000));
        bar->setTextVisible(false);
        column->addWidget(bar);
        auto* row = new QHBoxLayout;
        row->addWidget(makeLabel(status.progressText));
        row->addStretch();
        auto* pause = button("Pause / Cancel");
        connect(pause, &QPushButton::clicked, this, [this] { call(actions_.pauseInstall); });
        row->addWidget(pause);
        column->addLayout(row);
    }
    if (status.note) column->addWidget(makeLabel(*status.note, Tint::primary, -1, false, true));
    if (status.error) {
        column->addWidget(makeLabel(*status.error, Tint::red, 0, false, true));
        // The hint is read without a test, so a model that sets an error must set a hint too.
        column->addWidget(makeLabel(*status.hint, Tint::secondary, -1));
    }
}

// The Setup and Pair tabs each have their own checkbox for the same setting. Both models contain
// the login section, so a refresh() after a change redraws both.
void DesktopSetupWindow::addLoginSection(QVBoxLayout* column, const LoginSectionModel& login) {
    auto* box = new QVBoxLayout;
    box->setSpacing(8);
    auto* toggle = new QCheckBox("Open Moravel Desktop at Login");
    // Set before the signal is connected; otherwise drawing a checked box would itself call
    // setLaunchAtLogin.
    toggle->setChecked(login.checked);
    connect(toggle, &QCheckBox::toggled, this, [this, toggle](bool on) {
        if (actions_.setLaunchAtLogin) actions_.setLaunchAtLogin(on);
        // If the host state did not change, the models compare equal and refresh() leaves the box
        // as the user clicked it. That is why the box is dealt with here directly, using the host
        // source.
        showRealState(toggle, sources_.host);
        // Waits until the click has been handled, because the redraw clears the column that holds
        // this very checkbox.
        QTimer::singleShot(0, this, [this] { refresh(); });
    });
    box->addWidget(toggle);
    box->addWidget(makeLabel(login.caption, Tint::secondary, -1));
    column->addLayout(box);
}

void DesktopSetupWindow::renderSetup(const SetupTabModel& model) {
    QVBoxLayout* column = pages_[setupTab].column;
    // The column is reused for each redraw. Without clearing it first, the new widgets would be
    // appended below the old ones.
    clearLayout(column);
    // Replaces the spacing of 16 that addPage() gives every tab.
    column->setSpacing(18);
    column->addWidget(makeLabel("1. Choose your conversation download", Tint::primary, 1, true));
    column->addWidget(
        makeLabel("Install the choice you use on your iPhone, or both. Nothing downloads until you choose "
                  "Install. Your Mac "
                  "needs to stay awake and on the same trusted local network as your iPhone."));
    column->addWidget(makeLabel(setup_texts::requirements, Tint::secondary));
    if (model.showChecking) {
        auto* busy = new QProgressBar;
        // An empty range from 0 to 0 makes Qt show a moving busy bar, as there is no known amount
        // to measure against.
        busy->setRange(0, 0);
        busy->setFormat("Checking installed files…");
        column->addWidget(makeLabel("Checking installed files…"));
        column->addWidget(busy);
    }
    for (const auto& row : model.rows) addPackageRow(column, row);
    addInstallStatus(column, model.status);
    auto* abilities = button("2. Choose optional abilities");
    connect(abilities, &QPushButton::clicked, this, [this] { showTab(downloadsTab); });
    column->addWidget(abilities, 0, Qt::AlignLeft);
    column->addWidget(makeLabel(
        "Optional downloads add seeing photos, drawing, video and photo editing. You can add them later.",
        Tint::secondary));
    auto* pair = button("3. Pair your iPhone");
    pair->setDefault(true);
    connect(pair, &QPushButton::clicked, this, [this] { showTab(pairTab); });
    column->addWidget(pair, 0, Qt::AlignLeft);
    addLoginSection(column, model.login);
    // Takes up the spare height, so a short page stays at the top instead of being spread over the
    // tab.
    column->addStretch();
}

// During an install the model changes with the progress, so this can run every second while the
// tab is selected. Keep it to drawing from the model, without slow work.
void DesktopSetupWindow::renderDownloads(const DownloadsTabModel& model) {
    QVBoxLayout* column = pages_[downloadsTab].column;
    clearLayout(column);
    column->addWidget(makeLabel("Choose only the abilities you want", Tint::primary, 1, true));
    column->addWidget(
        makeLabel("Each install includes the dependencies listed below it. Download progress is saved if you "
                  "pause, quit, or "
                  "lose your connection. Files become available only after their complete checks pass.",
                  Tint::secondary));
    addInstallStatus(column, model.status);
    if (model.resultCheckNote) column->addWidget(makeLabel(*model.resultCheckNote, Tint::orange));
    for (const auto& row : model.rows) {
        addPackageRow(column, row);
        // Each row is followed by a line, the last one too, which sets the rows apart from the
        // folder section.
        auto* line = new QFrame;
        line->setFrameShape(QFrame::HLine);
        column->addWidget(line);
    }
    auto* folder = new QVBoxLayout;
    folder->setSpacing(8);
    folder->addWidget(makeLabel("Downloads folder", Tint::primary, 1, true));
    folder->addWidget(makeLabel(model.folder.path, Tint::primary, 0, false, true));
    auto* buttons = new QHBoxLayout;
    // The table holds pointers to the callbacks in actions_, not copies. They stay valid because
    // the buttons belong to this window and are gone before its members can be used again.
    const std::pair<const char*, std::function<void()>*> folderButtons[] = {
        {"Choose Folder…", &actions_.chooseFolder},
        {"Use Default Folder", &actions_.useDefaultFolder},
        {setup_texts::showFolder, &actions_.showFolder}};
    for (const auto& [title, binding] : folderButtons) {
        auto* b = button(title, model.folder.controlsEnabled);
        std::function<void()>* action = binding;  // clang 14 cannot capture a structured binding
        connect(b, &QPushButton::clicked, this, [action] { call(*action); });
        buttons->addWidget(b);
    }
    buttons->addStretch();
    folder->addLayout(buttons);
    folder->addWidget(
        makeLabel("Changing folders does not move or delete existing downloads. An explicitly configured "
                  "legacy folder is kept "
                  "until you change it here.",
                  Tint::secondary, -1));
    auto* check = button("Check Installed Files", model.folder.controlsEnabled);
    connect(check, &QPushButton::clicked, this, [this] { call(actions_.checkInstalledFiles); });
    folder->addWidget(check, 0, Qt::AlignLeft);
    if (model.folder.busyNote) folder->addWidget(makeLabel(*model.folder.busyNote, Tint::primary, -1));
    column->addLayout(folder);
    column->addStretch();
}

void DesktopSetupWindow::renderPair(const PairTabModel& model) {
    QVBoxLayout* column = pages_[pairTab].column;
    clearLayout(column);
    column->addWidget(makeLabel("Connect your iPhone", Tint::primary, 1, true));
    column->addWidget(
        makeLabel("The current App Store release (2.0, build 73) cannot pair with Desktop. Pairing requires "
                  "the upcoming "
                  "compatible iPhone update, or a compatible development/TestFlight build.",
                  Tint::orange));
    column->addWidget(
        makeLabel("1. Keep this Mac awake and put both devices on the same trusted Wi-Fi or local network. "
                  "Guest Wi-Fi and "
                  "VPNs may block local discovery."));
    column->addWidget(
        makeLabel("2. On your iPhone, open Moravel → Settings → Use my Mac. Choose this Mac and enter the "
                  "code below."));

    auto* codeRow = new QHBoxLayout;
    auto* names = new QVBoxLayout;
    names->addWidget(makeLabel(model.hostName, Tint::primary, 1, true));
    auto* code = makeLabel(model.code, Tint::primary, 12, true, true);
    code->setObjectName("pairingCode");
    names->addWidget(code);
    codeRow->addLayout(names);
    codeRow->addStretch();
    // model.code may hold the waiting text instead of a code, so the model decides whether copying
    // is offered.
    if (model.showCopy) {
        auto* copy = button("Copy Code");
        // Copies the code that was drawn with this button. A changed code changes the model, and
        // the redraw then replaces label and button together.
        connect(copy, &QPushButton::clicked, this, [code = model.code] {
            QClipboard* clipboard = QApplication::clipboard();
            clipboard->clear();
            clipboard->setText(qtext(code));
        });
        codeRow->addWidget(copy);
    }
    column->addLayout(codeRow);
    column->addWidget(makeLabel(
        "The code changes every five minutes and after pairing. Share it only with your own iPhone.",
        Tint::secondary, -1));
    column->addWidget(makeLabel(setup_texts::pairStep3));
    auto* network = button(setup_texts::networkSettingsButton);
    connect(network, &QPushButton::clicked, this, [this] { call(actions_.openNetworkSettings); });
    column->addWidget(network, 0, Qt::AlignLeft);
    column->addWidget(makeLabel(setup_texts::troubleshooting, Tint::secondary));
    if (model.problem) column->addWidget(makeLabel(*model.problem, Tint::red, 0, false, true));
    column->addWidget(makeLabel(model.listening, Tint::primary, -1));
    for (const auto& phone : model.phones) {
        auto* row = new QHBoxLayout;
        row->addWidget(makeLabel(phone.name));
        row->addWidget(makeLabel(phone.state, Tint::secondary));
        row->addStretch();
        auto* remove = button("Remove Pairing");
        remove->setStyleSheet("color: #d70015;");
        // The id is captured by value because the phone list belongs to a model that a later
        // refresh() replaces.
        connect(remove, &QPushButton::clicked, this, [this, id = phone.id] {
            if (actions_.forgetPhone) actions_.forgetPhone(id);
        });
        row->addWidget(remove);
        column->addLayout(row);
    }
    addLoginSection(column, model.login);
    column->addStretch();
}

void DesktopSetupWindow::renderAbout(const AboutTabModel& model) {
    QVBoxLayout* column = pages_[aboutTab].column;
    clearLayout(column);
    column->addWidget(makeLabel(model.title, Tint::primary, 1, true));
    column->addWidget(
        makeLabel("A free local companion for Moravel on iPhone. Conversations and media are processed on "
                  "your Mac; internet "
                  "access is used for downloads and checking for updates."));
    auto* check = button("Check for Updates…", model.checkEnabled);
    connect(check, &QPushButton::clicked, this, [this] { call(actions_.checkForUpdates); });
    column->addWidget(check, 0, Qt::AlignLeft);
    if (model.updateMessage)
        column->addWidget(makeLabel(model.updateMessage->text, model.updateMessage->tint, 0, false, true));
    auto* website = button("Moravel Desktop website");
    website->setFlat(true);
    connect(website, &QPushButton::clicked, this, [this, url = model.websiteURL] {
        if (actions_.openURL) actions_.openURL(url);
    });
    column->addWidget(website, 0, Qt::AlignLeft);
    auto* licenses = button("Open-source Licenses");
    // The notices file is looked up and read at each click, so drawing the tab costs no file
    // access for it.
    connect(licenses, &QPushButton::clicked, this,
            [this] { showNotices(openSourceNotices(resourceFile("OpenSourceNotices.txt"))); });
    column->addWidget(licenses, 0, Qt::AlignLeft);
    column->addWidget(makeLabel("Model credits", Tint::primary, 1, true));
    for (const auto& credit : model.chatCredits) column->addWidget(makeLabel(credit));
    for (const auto& credit : model.assetCredits) {
        auto* block = new QVBoxLayout;
        block->setSpacing(3);
        block->addWidget(makeLabel(credit.title));
        auto* link = button(credit.linkTitle);
        link->setFlat(true);
        link->setStyleSheet("color: #0066cc; text-align: left;");
        // Each link carries its own copy of the address, since the credit it comes from lives in
        // the replaceable model.
        connect(link, &QPushButton::clicked, this, [this, url = credit.url] {
            if (actions_.openURL) actions_.openURL(url);
        });
        block->addWidget(link, 0, Qt::AlignLeft);
        column->addLayout(block);
    }
    column->addStretch();
}

}  // namespace moravel::desktop
