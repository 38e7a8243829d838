/*
 * Checks the desktop's view models as plain functions from state to text: a test fills host state,
 * an activity snapshot or a downloads view by hand, calls a model's static make and compares the
 * strings, tints and flags it returns. No widgets or event loop take part, and the panel tests
 * pass in a fixed time. A model is a result for one state, so after changing the state a test
 * calls make again. The login item tests differ: they write a real autostart entry below the XDG
 * config folder, at a static path that does not depend on the LoginItem object.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "desktop/login_item.h"
#include "desktop/panel_model.h"
#include "desktop/setup_model.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

namespace moravel::desktop {
namespace {

using Job = app::HostActivity::Job;
using Work = app::HostActivity::Work;
using Date = PanelModel::Date;
using namespace std::chrono_literals;

// A fixed present keeps speeds that depend on elapsed time exact. It lies 1000 s after the epoch,
// so subtracting a few seconds from it still gives a time after the epoch.
const Date kNow = Date{} + 1000s;

// The parse result is dereferenced unchecked, so the text must be a well-formed UUID.
platform::UUID uuid(const char* text) {
    return *platform::UUID::parse(text);
}

// Display and base names are derived from the id, so an expected text shows which name was used:
// id "a" gives "Name a" and "Base a". The hidden field is written only on request and otherwise
// keeps its default.
models::HostModel model(const std::string& id, bool ready, bool hidden = false) {
    models::HostModel m;
    m.spec.id = id;
    m.spec.displayName = "Name " + id;
    m.spec.baseModel = "Base " + id;
    if (hidden) m.spec.hidden = true;
    m.ready = ready;
    return m;
}

// The baseline is a host that is up and has finished checking its models, but has no models,
// phones or code. Tests add just what they examine.
DesktopHostState listening() {
    DesktopHostState host;
    host.hostName = "Desk";
    host.server.listening = true;
    host.server.port = 47900;
    host.checkingModels = false;
    return host;
}

TEST(PanelModelTexts, RateCodeAndPhoneName) {
    // The choice between one decimal and none is made on the unrounded rate: 99.96 is below 100,
    // so it keeps its decimal and becomes "100.0", while 100.4 becomes "100". A half rounds up, so
    // 100.5 gives "101", where rounding half to even would give "100".
    const std::pair<double, const char*> rates[] = {
        {99.96, "100.0"}, {100.4, "100"}, {100.5, "101"}, {12.34, "12.3"}};
    for (const auto& [rate, text] : rates) EXPECT_EQ(PanelModel::rateText(rate), text) << rate;
    // The space goes in the middle of a six-digit code. Five digits or an empty code come back
    // unchanged.
    EXPECT_EQ(PanelModel::groupedCode("123456"), "123 456");
    EXPECT_EQ(PanelModel::groupedCode("12345"), "12345");
    EXPECT_EQ(PanelModel::groupedCode(""), "");
    app::PairedPhone phone;
    phone.id = uuid("abcdef12-0000-4000-8000-000000000000");
    // The short name is the first four characters of the id in upper case, so "abcdef12-…" gives
    // "ABCD". The build is added when the phone has reported one.
    EXPECT_EQ(PanelModel::phoneName(phone), "iPhone ABCD");
    phone.appBuild = "80";
    EXPECT_EQ(PanelModel::phoneName(phone), "iPhone ABCD · build 80");
}

// Listening without a port still counts as starting, even with a ready model. Once both are there,
// one ready model is enough for "Ready", and a hidden model counts.
TEST(PanelModelTexts, StatusTable) {
    const struct {
        const char* name;
        bool listening;
        std::optional<std::uint16_t> port;
        std::vector<models::HostModel> models;
        TintedText status;
    } cases[] = {
        {"not listening", false, 47900, {model("a", true)}, {"Starting…", Tint::orange}},
        {"no port", true, std::nullopt, {model("a", true)}, {"Starting…", Tint::orange}},
        {"none ready", true, 47900, {model("a", false)}, {"Setup needed", Tint::green}},
        {"hidden ready", true, 47900, {model("a", false), model("h", true, true)}, {"Ready", Tint::green}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = listening();
        host.server.listening = c.listening;
        host.server.port = c.port;
        host.models = c.models;
        const auto panel = PanelModel::make(host, {}, {}, kNow);
        EXPECT_EQ(panel.status, c.status);
        // The host line depends on the port alone: the "not listening" row still shows its port.
        EXPECT_EQ(panel.hostLine, c.port ? "Desk · port 47900" : "Desk");
    }
}

TEST(PanelModelTexts, ModelSection) {
    auto host = listening();
    host.models = {model("a", true), model("b", false), model("h", false, true)};
    // While files are being checked, readiness is not yet known, so "b" must not be reported
    // missing although its ready flag is false.
    host.checkingModels = true;
    auto panel = PanelModel::make(host, {}, {}, kNow);
    EXPECT_EQ(panel.modelPlaceholder, "Checking model files…");
    EXPECT_FALSE(panel.missingModels);

    host.checkingModels = false;
    app::HostActivity::Snapshot snapshot;
    snapshot.lastModel = "a";
    // "a" was used last but is not among the loaded models, which gives "Not in memory". "b" is
    // shown by its display name, while "zz" matches no host model and falls back to its raw id.
    snapshot.loadedModels = {"zz", "b"};
    panel = PanelModel::make(host, snapshot, {}, kNow);
    EXPECT_EQ(panel.mainModel, "Name a");
    EXPECT_EQ(panel.mainModelMemory, "Not in memory");
    EXPECT_EQ(panel.alsoInMemory, "Also in memory: Name b, zz");
    // The hidden model "h" is not ready either, but hidden models are left out of the missing
    // list.
    EXPECT_EQ(panel.missingModels, "Missing on this Mac: Name b");

    panel = PanelModel::make(host, {}, {}, kNow);
    EXPECT_EQ(panel.modelPlaceholder, "None yet; one loads when your iPhone asks");
}

TEST(PanelModelTexts, SpeedSection) {
    auto host = listening();
    app::HostActivity::Snapshot snapshot;
    auto panel = PanelModel::make(host, snapshot, {}, kNow);
    EXPECT_EQ(panel.noReplies, "No replies yet");

    // The job's kind is not given, so it keeps its default, which the panel treats as a text
    // reply.
    Job reply{uuid("00000000-0000-4000-8000-000000000001"), uuid("00000000-0000-4000-8000-0000000000aa")};
    // The first piece starts the clock and is not counted in the speed: 21 pieces in 2 s give (21
    // - 1) / 2 = 10.0 tok/s, while the token count still says 21.
    reply.firstText = kNow - 2s;
    reply.pieces = 21;
    snapshot.jobs = {reply};
    panel = PanelModel::make(host, snapshot, {}, kNow);
    ASSERT_TRUE(panel.now);
    EXPECT_EQ(panel.now->value, "10.0 tok/s · 21 tokens");
    EXPECT_FALSE(panel.noReplies);
    // With a single piece there is no interval to measure, so the row shows the prompt text
    // instead of a speed of zero.
    snapshot.jobs[0].pieces = 1;
    EXPECT_EQ(PanelModel::make(host, snapshot, {}, kNow).now->value, "Reading the prompt…");

    snapshot.jobs.clear();
    wire::HostTextDone done;
    // Reused tokens cost no prefill time and are taken off first: (300 - 100) tokens in 400 ms
    // give 500 tok/s. Decoding gives 50 tokens in 1000 ms, so 50.0 tok/s. The first-word time is
    // not set and shows as a dash, and without a load time there is no "Loading" row.
    done.promptTokens = 300;
    done.cachedTokens = 100;
    done.generatedTokens = 50;
    done.prefillMs = 400;
    done.decodeMs = 1000;
    snapshot.lastReply = app::HostActivity::Reply{"a", done};
    panel = PanelModel::make(host, snapshot, {}, kNow);
    const std::vector<PanelModel::Metric> expected = {{"Last reply", "50.0 tok/s · 50 tokens"},
                                                      {"First word", "–"},
                                                      {"Prompt", "300 tokens, 100 reused · 500 tok/s"}};
    EXPECT_EQ(panel.lastReply, expected);

    // A decode time of zero must give a dash, not a division by zero. With all 300 prompt tokens
    // reused, none are left to measure, so the prompt speed is dropped although the prefill time
    // is still 400 ms. Times are shown in seconds with two decimals: 1234 ms becomes "1.23 s".
    done.decodeMs = 0;
    done.cachedTokens = 300;
    done.firstTokenMs = 1234;
    done.loadMs = 2500;
    snapshot.lastReply = app::HostActivity::Reply{"a", done};
    const std::vector<PanelModel::Metric> fallback = {{"Last reply", "– · 50 tokens"},
                                                      {"First word", "1.23 s"},
                                                      {"Prompt", "300 tokens, 300 reused"},
                                                      {"Loading", "2.50 s"}};
    EXPECT_EQ(PanelModel::make(host, snapshot, {}, kNow).lastReply, fallback);
}

TEST(PanelModelTexts, ConnectionsAndPairing) {
    auto host = listening();
    app::PairedPhone one, two;
    one.id = uuid("11110000-0000-4000-8000-000000000000");
    two.id = uuid("22220000-0000-4000-8000-000000000000");
    host.server.phones = {one, two};
    // Phone one is connected and phone two is merely paired, which decides where their jobs appear
    // below.
    host.server.connected = {one.id};
    host.server.code = "123456";

    app::HostActivity::Snapshot snapshot;
    Job picture{uuid("00000000-0000-4000-8000-000000000001"), one.id, Work::picture};
    // 12.5 percent rounds up to 13.
    picture.fraction = 0.125;
    Job photo{uuid("00000000-0000-4000-8000-000000000002"), one.id, Work::photo};
    Job video{uuid("00000000-0000-4000-8000-000000000003"), two.id, Work::video};
    // The two jobs of phone one are joined in its own row. The video belongs to a phone that is
    // not connected and so has no row there; its work is reported under "Still working".
    snapshot.jobs = {picture, photo, video};
    auto panel = PanelModel::make(host, snapshot, {}, kNow);
    ASSERT_EQ(panel.connected.size(), 1u);
    EXPECT_EQ(panel.connected[0].activity,
              (TintedText{"Drawing a picture 13% · Looking at a photo", Tint::primary}));
    EXPECT_EQ(panel.stillWorking, "Still working: Making a video");
    EXPECT_EQ(panel.code, "123 456");
    EXPECT_FALSE(panel.pairingNotice);
    EXPECT_EQ(panel.paired.size(), 2u);

    host.server.connected.clear();
    host.server.phones.clear();
    // The first flag of the update state turns the check button off while a check runs. The last
    // one marks the message as a failure and turns it red, as the next call shows.
    panel = PanelModel::make(host, {}, {true, "Checking for updates…", false}, kNow);
    EXPECT_EQ(panel.noPhoneConnected, "No iPhone connected");
    EXPECT_TRUE(panel.pairingNotice);
    EXPECT_FALSE(panel.checkForUpdatesEnabled);
    EXPECT_EQ(panel.updateMessage, (TintedText{"Checking for updates…", Tint::secondary}));
    panel = PanelModel::make(host, {}, {false, "Could not check for updates: x", true}, kNow);
    EXPECT_EQ(panel.updateMessage->tint, Tint::red);
}

// The file size and the download size differ on purpose: the row's own line must show 1.5 GB from
// its files, and the "Includes" line the 2.5 GB total.
DownloadsView::Entry entry(const std::string& id, std::vector<std::string> dependencies = {}) {
    DownloadsView::Entry e;
    e.package.id = id;
    e.package.title = "Title " + id;
    e.package.summary = "Summary";
    e.package.hardware = "16 GB";
    e.package.dependencies = std::move(dependencies);
    e.package.files = {{"a", 1'500'000'000, std::string(64, '0'), std::nullopt}};
    e.downloadSize = 2'500'000'000;
    e.includedPackages = "Base";
    return e;
}

// Ready wins over a pause and an error. An error changes "Resume" to "Retry" for the paused
// package, and a pause of another package, "q", leaves this row at "Install".
TEST(DownloadsTabModel, StateControlTable) {
    const struct {
        const char* name;
        bool ready;
        std::optional<std::string> paused;
        std::optional<std::string> error;
        const char* control;
    } cases[] = {
        {"ready", true, "p", "boom", "Ready"},
        {"paused", false, "p", std::nullopt, "Resume"},
        {"paused with error", false, "p", "boom", "Retry"},
        {"other paused", false, "q", std::nullopt, "Install"},
        {"nothing", false, std::nullopt, std::nullopt, "Install"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadsView downloads;
        downloads.packages = {entry("p")};
        downloads.packages[0].ready = c.ready;
        downloads.pausedID = c.paused;
        downloads.error = c.error;
        // Being present on disk is what shows the remove button, whatever the control says.
        downloads.present = {"p"};
        const auto tab = DownloadsTabModel::make(downloads, false, false);
        EXPECT_EQ(tab.rows[0].controlText, c.control);
        EXPECT_TRUE(tab.rows[0].showRemove);
    }
}

// A running task or either kind of check blocks all three controls. A busy Mac blocks removal and
// folder changes but still allows an install, and it is the one case that adds a note to the
// folder section.
TEST(DownloadsTabModel, DisabledTable) {
    const struct {
        const char* name;
        bool busy, checking, checkingModels, macBusy;
        bool install, remove, folder;
    } cases[] = {
        {"idle", false, false, false, false, true, true, true},
        {"task", true, false, false, false, false, false, false},
        {"file check", false, true, false, false, false, false, false},
        {"model check", false, false, true, false, false, false, false},
        {"mac busy", false, false, false, true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadsView downloads;
        downloads.packages = {entry("p")};
        downloads.present = {"p"};
        downloads.busy = c.busy;
        downloads.checking = c.checking;
        const auto tab = DownloadsTabModel::make(downloads, c.checkingModels, c.macBusy);
        EXPECT_EQ(tab.rows[0].controlEnabled, c.install);
        EXPECT_EQ(tab.rows[0].removeEnabled, c.remove);
        EXPECT_EQ(tab.folder.controlsEnabled, c.folder);
        EXPECT_EQ(tab.folder.busyNote.has_value(), c.macBusy);
    }
}

TEST(DownloadsTabModel, RowTextsAndStatus) {
    DownloadsView downloads;
    downloads.packages = {entry("p"), entry("q", {"p"})};
    downloads.issues = {{"q", "file is unreadable"}};
    auto tab = DownloadsTabModel::make(downloads, false, false);
    EXPECT_EQ(tab.rows[0].downloadLine, "1.5 GB download · 16 GB");
    // Both entries carry an included-packages text, but "p" has no dependencies, so its row leaves
    // the line out.
    EXPECT_FALSE(tab.rows[0].includes);
    EXPECT_FALSE(tab.rows[0].showRemove);
    EXPECT_EQ(tab.rows[1].includes, "Includes: Base. Up to 2.5 GB total if none are installed.");
    EXPECT_EQ(tab.rows[1].issue, "file is unreadable");
    // An issue belongs to its row. It does not count as an error in the overall status, which
    // stays at its default.
    EXPECT_EQ(tab.status, InstallStatusModel{});

    downloads.activeID = "p";
    // A download whose total is still zero must show a progress of 0.0 rather than divide by it.
    downloads.totalBytes = 0;
    downloads.error = "Disk full";
    tab = DownloadsTabModel::make(downloads, false, false);
    EXPECT_EQ(tab.status.progress, 0.0);
    EXPECT_EQ(tab.status.progressText, "Zero KB of Zero KB");
    EXPECT_TRUE(tab.status.hint);
    // More bytes done than expected, 30 of 20, is capped at 1.0 so that a progress bar cannot
    // overrun.
    downloads.completedBytes = 30;
    downloads.totalBytes = 20;
    EXPECT_EQ(downloads.fraction(), 1.0);

    EXPECT_TRUE(DownloadsTabModel::macBusy({}, 1));
    EXPECT_FALSE(DownloadsTabModel::macBusy({}, 0));
}

TEST(DownloadsTabModel, SaysResultsAreNotCheckedUntilThePictureCheckIsReady) {
    DownloadsView downloads;
    downloads.packages = {entry("p")};
    EXPECT_FALSE(DownloadsTabModel::make(downloads, false, false).resultCheckNote);  // not offered
    // The note depends on the id of the picture check package: it appears when that package is
    // offered but not ready, and goes once it is ready.
    downloads.packages.push_back(entry(models::pictureCheckPack().id));
    EXPECT_EQ(DownloadsTabModel::make(downloads, false, false).resultCheckNote,
              "Pictures that this Mac draws or changes are not checked before they are sent. Install Picture "
              "check to have them checked.");
    downloads.packages.back().ready = true;
    EXPECT_FALSE(DownloadsTabModel::make(downloads, false, false).resultCheckNote);
}

TEST(SetupTabModel, ChatPackagesOnlyAndRemovalNeverEnabled) {
    auto host = listening();
    // Rows need a visible chat model with the same id. "h" is hidden and "media" has no model, so
    // "p" alone remains.
    host.models = {model("p", true), model("h", true, true)};
    DownloadsView downloads;
    downloads.packages = {entry("p"), entry("h"), entry("media")};
    downloads.present = {"p"};
    auto tab = SetupTabModel::make(host, downloads);
    ASSERT_EQ(tab.rows.size(), 1u);
    EXPECT_EQ(tab.rows[0].id, "p");
    // "p" is on disk and nothing is running, yet removal stays off in this tab.
    EXPECT_FALSE(tab.rows[0].removeEnabled);
    EXPECT_FALSE(tab.showChecking);
    downloads.checking = true;
    EXPECT_TRUE(SetupTabModel::make(host, downloads).showChecking);
}

TEST(PairTabModel, CodeListeningAndPhones) {
    // A default host is not listening and has an empty code, which gives the waiting texts and no
    // copy button.
    DesktopHostState host;
    auto tab = PairTabModel::make(host);
    EXPECT_EQ(tab.code, "Waiting for pairing code…");
    EXPECT_FALSE(tab.showCopy);
    EXPECT_EQ(tab.listening, "Starting local connection…");

    host.server.listening = true;
    host.server.code = "123456";
    app::PairedPhone phone;
    phone.id = uuid("abcd0000-0000-4000-8000-000000000000");
    host.server.phones = {phone};
    tab = PairTabModel::make(host);
    // The code is shown without the space that the panel puts in the middle.
    EXPECT_EQ(tab.code, "123456");
    EXPECT_TRUE(tab.showCopy);
    // The test has set no port up to here, so 47900 comes from a default.
    EXPECT_EQ(tab.listening, "Listening on port 47900");
    EXPECT_EQ(tab.phones[0].state, "Paired");
    host.server.connected = {phone.id};
    host.server.port = 50000;
    tab = PairTabModel::make(host);
    EXPECT_EQ(tab.phones[0].state, "Connected");
    EXPECT_EQ(tab.listening, "Listening on port 50000");
}

TEST(AboutTabModel, TitleCreditsAndNotices) {
    auto host = listening();
    host.models = {model("a", true), model("h", true, true)};
    host.models[0].spec.license = "MIT";
    // "n" is not ready but is still credited, since credits do not depend on the files being
    // there. It has no license text and gets the fallback, while the hidden "h" is left out.
    host.models.push_back(model("n", false));
    const auto tab = AboutTabModel::make(host, {}, "1.2", "45");
    EXPECT_EQ(tab.title, "Moravel Desktop 1.2 (45)");
    EXPECT_EQ(tab.chatCredits,
              (std::vector<std::string>{"Name a: Base a — MIT", "Name n: Base n — See bundled licenses"}));
    // The credits are checked by position, so adding or reordering assets means updating the count
    // and the indexes here.
    ASSERT_EQ(tab.assetCredits.size(), 8u);
    EXPECT_EQ(tab.assetCredits[0].title, "Qwen3-VL 4B — Apache License 2.0");
    EXPECT_EQ(tab.assetCredits[0].url,
              "https://huggingface.co/Qwen/Qwen3-VL-4B-Instruct-GGUF/tree/"
              "1cd86afb9a95c410a6038ab3b40d8b578c892266");
    EXPECT_EQ(tab.assetCredits[6].linkTitle, "mlx-community/Lance-3B-bf16");

    EXPECT_EQ(openSourceNotices(std::nullopt),
              "OpenSourceNotices.txt is missing from this installation. Please reinstall Moravel Desktop.");
    testing::TempDir dir;
    // A folder is a path that exists but cannot be read as a file, which leads to the read error
    // rather than the missing-file text.
    EXPECT_TRUE(openSourceNotices(dir.path()).starts_with("Could not read licenses: "));
    const auto notices = resourceFile("OpenSourceNotices.txt");
    ASSERT_TRUE(notices);
    EXPECT_EQ(openSourceNotices(notices), testing::readFile(*notices));
}

TEST(LoginItemTest, WritesAndRemovesTheAutostartEntry) {
    const LoginItem item("/opt/Moravel \"Host\"/moravel-host");
    // The test expects no entry at the start, and removes its own at the end.
    EXPECT_FALSE(item.isEnabled());
    item.setEnabled(true);
    EXPECT_TRUE(item.isEnabled());
    EXPECT_TRUE(LoginItem::entryFile().string().starts_with(platform::xdgConfigHome().string()));
    const std::string text = testing::readFile(LoginItem::entryFile());
    // The file must hold two backslashes before each inner quote. A desktop entry is unescaped
    // twice: reading the string value turns two backslashes into one, then the quoting rules of
    // Exec turn a backslash and quote into a plain quote.
    EXPECT_NE(text.find("Exec=\"/opt/Moravel \\\\\"Host\\\\\"/moravel-host\"\n"), std::string::npos) << text;
    item.setEnabled(false);
    EXPECT_FALSE(item.isEnabled());
    item.setEnabled(false);  // already gone
}

// The entry names the program so that it still starts after the program was replaced while it
// ran (the link then ends in " (deleted)"), and by its bare name when the search path finds it.
TEST(LoginItemTest, EntryStartsTheInstalledProgram) {
    namespace fs = std::filesystem;
    testing::TempDir dir{"login"};
    for (const char* folder : {"prefix/bin", "other/bin", "empty"}) fs::create_directories(dir / folder);
    const fs::path installed = dir / "prefix/bin/moravel-host";
    const fs::path other = dir / "other/bin/moravel-host";
    // These are plain files without execute permission, so the lookup must not depend on that bit.
    for (const auto& file : {installed, other}) std::ofstream(file) << "program";
    const std::string prefixBin = (dir / "prefix/bin").string();
    const std::string otherBin = (dir / "other/bin").string();
    const std::string empty = (dir / "empty").string();
    struct Case {
        const char* name;
        fs::path running;
        std::string searchPath;
        fs::path expected;
    };
    // The suffix is removed before the search. Empty and relative parts of the search path give no
    // match. The bare name is used only if the search reaches the running program first: in the
    // last case it would start the program in "other/bin", so the full path is kept.
    const Case cases[] = {
        {"replaced while running", installed.string() + " (deleted)", "", installed},
        {"not on the search path", installed, empty + ":relative/bin", installed},
        {"found on the search path", installed, empty + "::" + prefixBin, "moravel-host"},
        {"replaced and on the search path", installed.string() + " (deleted)", prefixBin, "moravel-host"},
        {"another program found first", installed, otherBin + ":" + prefixBin, installed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LoginItem::programToStart(c.running, c.searchPath), c.expected);
    }

    // The written entry and the menu entry the program installs are ones desktop tools accept.
    const LoginItem item(installed);
    item.setEnabled(true);
    const auto menuEntry = resourceFile("moravel-host.desktop");
    ASSERT_TRUE(menuEntry);
    // A non-zero status means the validator is not installed. Skipping this late keeps the path
    // checks above in force on such machines.
    if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "desktop-file-validate is not installed";
    for (const auto& file : {LoginItem::entryFile(), *menuEntry}) {
        // The quotes keep a path with spaces as one shell argument.
        const std::string command = "desktop-file-validate '" + file.string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << testing::readFile(file);
    }
}

// An entry the desktop's own settings switched off counts as off.
TEST(LoginItemTest, SwitchedOffEntriesAreOff) {
    namespace fs = std::filesystem;
    // Opening a file for writing does not create its folders, and the autostart folder may not
    // exist yet.
    fs::create_directories(LoginItem::entryFile().parent_path());
    for (const char* line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        SCOPED_TRACE(line);
        // The temporary stream replaces the old content and closes at the end of the statement, so
        // the text is on disk before isEnabled reads it.
        std::ofstream(LoginItem::entryFile()) << "[Desktop Entry]\nType=Application\nExec=moravel-host\n" << line << "\n";
        EXPECT_FALSE(LoginItem().isEnabled());
    }
    // The same entry without a switch line counts as on, which shows that the added line alone
    // turned it off.
    std::ofstream(LoginItem::entryFile()) << "[Desktop Entry]\nType=Application\nExec=moravel-host\n";
    EXPECT_TRUE(LoginItem().isEnabled());
}

}  // namespace
}  // namespace moravel::desktop
