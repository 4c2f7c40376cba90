#pragma once

#include "download/Catalogue.h"
#include "platform/Platform.h"
#include "platform/Settings.h"
#include "tools/Checksums.h"
#include "tools/ToolCatalogue.h"

#include <QDate>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

class QLabel;
class QMenu;

namespace Ui {
class TF_Vela_Install;
}

namespace vela {
class Database;
class Downloader;
} // namespace vela

class TFFirma;

namespace vela::ui {

// The main window: the access gate, the work page with its downloads, the tools menu and links.
class TF_Vela_Install : public QWidget {
    Q_OBJECT
public:
    TF_Vela_Install(Platform &platform, const Settings &settings, const FormatSettings &ownFormats,
                    QWidget *parent = nullptr);
    ~TF_Vela_Install() override;

    // Today's date for the access code; tests put a fixed calendar here.
    void setClock(std::function<QDate()> today);

    // Handlers, public so that tests can drive them as a click would.
    void FormCreate();
    void FormShow();
    void FormDestroy();
    void StaticText1Click();
    void StaticText2Click();
    void SpeedButton7Click();
    void Edit1KeyPress(int key);
    void SpeedButton2Click();
    void SpeedButton8Click();
    void SpeedButton1Click();
    void PackageButtonClick(const Package &package);    // SpeedButton3, 4, 5, 6, 9, 13, 14
    void ToolEntryClick(const ToolEntry &entry);        // the download entries of the tools menu
    void MenuItem6Click();                              // Folders & Images
    void MenuItem11Click();                             // Zevra
    void InstallerLinkClick(const InstallerLink &link); // Label23, 24, 25, 32
    void Label23MouseMove(QLabel *sender);
    void Label23MouseLeave(QLabel *sender);
    void Label26Click();
    void Panel9Click();

    // Fetches url into localFile (the system's own path form). Shows a failed transfer in one box and
    // returns false; throws vela::Error when the local file cannot be created.
    bool DownloadToFile(const QString &url, const QString &localFile);
    void DownloadProgress(QObject *sender, qint64 position, qint64 total);
    // Unpacks the archive of one extraction procedure under the given folder text.
    void PROC_UNZIP(const char *procedure, const QString &folderText);

    QMenu *PopupMenu1() const { return m_popupMenu1; }
    TFFirma *companyWindow() const { return m_ffirma; }
    Database &database() const { return *m_database; }
    bool isJobRunning() const { return m_jobRunning; }
    QStringList logLines() const;

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    class Job;
    friend class Job;

    // What one download job does; the packages, the tool entries and "Folders & Images" are all one.
    struct DownloadJob {
        QStringList folders;                      // created under the root, one level at a time
        QList<QPair<QString, QString>> downloads; // URL path, local file under the root
        QString logLine;
        const char *revealsLink = nullptr;
        const char *extraction = nullptr; // unpacks the first download, which then goes
        QString drive;                    // "C:" or "c:", as each family writes its paths
    };
    void runDownloadJob(const DownloadJob &plan);

    void buildPictures();
    void buildMenu();
    void connectHandlers();
    void setDownloadControlsEnabled(bool enabled);
    bool startJob();
    bool connectedOrSay();
    bool folderTextOrSay(QString *folderText);
    void makeFolders(const QString &folderText, const QString &tail);
    void newHttpClient();
    void loadChecksums();
    void appendLog(const QString &line);
    void markStatusDone();
    QString nativeOf(const QString &windowsPath) const;

    std::unique_ptr<Ui::TF_Vela_Install> ui;
    Platform &m_platform;
    Settings m_settings;
    FormatSettings m_formats;
    std::function<QDate()> m_today;
    QMenu *m_popupMenu1 = nullptr;
    QPointer<Downloader> HttpClient;
    std::unique_ptr<Database> m_database; // MySQL50Connection1 with SQLTransaction1
    TFFirma *m_ffirma = nullptr;
    ChecksumList m_checksums; // the depot's SHA256SUMS for the running job, empty when none
    bool m_shown = false;
    bool m_jobRunning = false;
    bool m_closeRequested = false;
};

} // namespace vela::ui
