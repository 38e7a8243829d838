#pragma once

#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <optional>

#include "desktop/setup_model.h"

namespace moravel::desktop {

// The setup window: header, host problem and the four tabs (Setup, Downloads, Pair iPhone,
// About), plus the notices sheet. Each tab is redrawn from its model when refresh() finds it
// changed; the Downloads tab also every second while shown.
class DesktopSetupWindow : public QWidget {
public:
    enum Tab { setupTab = 0, downloadsTab = 1, pairTab = 2, aboutTab = 3 };

    // `version` and `build` are the running program's, for the About tab.
    DesktopSetupWindow(DesktopSources sources, DesktopActions actions, std::string version, std::string build,
                       QWidget* parent = nullptr);

    void refresh();
    void showTab(int tab);
    QTabWidget* tabs() const { return tabs_; }

    // Shows the notices sheet with `text`, replacing the text of a sheet already shown.
    void showNotices(const std::string& text);
    const std::optional<std::string>& notices() const { return notices_; }
    QDialog* noticesSheet() const { return sheet_; }

private:
    struct Page {
        QWidget* content = nullptr;
        QVBoxLayout* column = nullptr;
    };
    Page addPage(const char* title);
    void renderSetup(const SetupTabModel& model);
    void renderDownloads(const DownloadsTabModel& model);
    void renderPair(const PairTabModel& model);
    void renderAbout(const AboutTabModel& model);
    void addPackageRow(QVBoxLayout* column, const PackageRowModel& row);
    void addInstallStatus(QVBoxLayout* column, const InstallStatusModel& status);
    void addLoginSection(QVBoxLayout* column, const LoginSectionModel& login);
    const models::DesktopModelCatalog::Package* package(const std::string& id) const;

    DesktopSources sources_;
    DesktopActions actions_;
    std::string version_;
    std::string build_;
    QPushButton* quit_;
    QLabel* problem_;
    QTabWidget* tabs_;
    Page pages_[4];
    QTimer downloadsTimer_;
    DownloadsView downloads_;
    std::optional<SetupTabModel> setup_;
    std::optional<DownloadsTabModel> downloadsTab_;
    std::optional<PairTabModel> pair_;
    std::optional<AboutTabModel> about_;
    std::optional<std::string> notices_;
    QDialog* sheet_;
    QPlainTextEdit* noticesText_;
};

}  // namespace moravel::desktop
