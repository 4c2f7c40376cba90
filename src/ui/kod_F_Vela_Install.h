#pragma once

#include "download/Catalogue.h"
#include "install/InstallSession.h"
#include "platform/Platform.h"
#include "platform/Settings.h"
#include "tools/ToolCatalogue.h"

#include <QDate>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QMenu;
class QToolButton;

namespace Ui {
class TF_Vela_Install;
}

namespace vela {
class Database;
class SessionHost;
enum class SessionRequest;
struct DatabaseCreation;
struct InstallPlan;
struct JobEnd;
struct JobProgress;
struct ProgressSnapshot;
struct ProgressTexts;
struct JobResult;
struct InstallerResult;
struct SessionRefusal;
} // namespace vela

class TFFirma;

namespace vela::ui {

// The main window: the access gate, the work page with its downloads, the tools menu and links.
// What runs and what it decides belongs to an InstallSession; the window asks it and shows its reports.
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
    void SpeedButton15Click(); // "Prekini": ends the running job
    void SpeedButton3Click() { PackageButtonClick(package(PackageId::Castell)); }
    void SpeedButton4Click() { PackageButtonClick(package(PackageId::Hospita)); }
    void SpeedButton5Click() { PackageButtonClick(package(PackageId::Pulta)); }
    void SpeedButton6Click() { PackageButtonClick(package(PackageId::Ledra)); }
    void SpeedButton9Click() { PackageButtonClick(package(PackageId::Fenna)); }
    void SpeedButton13Click() { PackageButtonClick(package(PackageId::Mirel)); }
    void SpeedButton14Click() { PackageButtonClick(package(PackageId::Lumo)); }
    void PackageButtonClick(const Package &package);
    void MenuItem1Click() { ToolEntryClick(toolEntry(ToolId::MariaDb32)); }
    void MenuItem2Click() { ToolEntryClick(toolEntry(ToolId::MariaDb64)); }
    void MenuItem3Click() { ToolEntryClick(toolEntry(ToolId::Python)); }
    void MenuItem4Click() { ToolEntryClick(toolEntry(ToolId::TotalCommander32)); }
    void MenuItem5Click() { ToolEntryClick(toolEntry(ToolId::TotalCommander64)); }
    void MenuItem10Click() { ToolEntryClick(toolEntry(ToolId::HeidiSql)); }
    void MenuItem12Click() { ToolEntryClick(toolEntry(ToolId::Database)); }
    void MenuItem13Click() { ToolEntryClick(toolEntry(ToolId::Tables)); }
    void MenuItem14Click() { ToolEntryClick(toolEntry(ToolId::AnyDesk)); }
    void MenuItem15Click() { ToolEntryClick(toolEntry(ToolId::Fonts)); }
    void ToolEntryClick(const ToolEntry &entry);
    void MenuItem6Click();  // Folders & Images
    void MenuItem11Click(); // Zevra
    void Label23Click() { InstallerLinkClick(installerLink(LinkId::MariaDb32)); }
    void Label24Click() { InstallerLinkClick(installerLink(LinkId::MariaDb64)); }
    void Label25Click() { InstallerLinkClick(installerLink(LinkId::Python)); }
    void Label32Click() { InstallerLinkClick(installerLink(LinkId::HeidiSql)); }
    void InstallerLinkClick(const InstallerLink &link);
    void Label23MouseMove(QLabel *sender);
    void Label23MouseLeave(QLabel *sender);
    void Label26Click();
    void Panel9Click();
    void SupportBundleClick(); // "Paket za podršku": the ZIP for whoever looks into the visit

    void DownloadProgress(qint64 position, qint64 total);

    QMenu *PopupMenu1() const { return m_popupMenu1; }
    TFFirma *companyWindow() const { return m_ffirma; }
    Database &database() const { return *m_database; }
    // A job or the database creation runs, or a link's installer is being checked and started.
    bool isJobRunning() const;
    // Installers started from the links whose end has not been reported yet.
    int installersRunning() const;
    QStringList logLines() const;

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The window's widgets of each family and what they stand for.
    struct AppButton {
        QToolButton *button;
        void (TF_Vela_Install::*click)();
        const char16_t *word; // the picture's text
        QColor colour;
    };
    struct LinkLabel {
        QLabel *label;
        LinkId id;
        void (TF_Vela_Install::*click)();
    };
    std::vector<AppButton> appButtons() const;
    std::vector<LinkLabel> linkLabels() const;

    void connectSession();
    void runInstallJob(const InstallPlan &plan, std::optional<LinkId> revealsLink);
    void jobStarting();
    void jobProgress(const ProgressSnapshot &snapshot, const ProgressTexts &texts, bool newTransfer);
    void jobDownloaded(std::optional<LinkId> revealsLink);
    void jobFinished(const JobResult &result, const JobEnd &end);
    // The session's question in the confirmation box, whose answer goes back to it; withdrawn
    // (closed unanswered) when the session no longer needs it.
    void sessionAsked(const SessionQuestion &question);
    void withdrawQuestion();
    QString jobEndLine(const JobResult &result, const JobEnd &end) const;
    static QString downloadFailureText(const JobResult &result, const JobEnd &end);
    void databaseCreated(const DatabaseCreation &result, bool cancelled);
    void installerStarted(LinkId id);
    void installerFinished(const InstallerResult &result);
    void quitReady(const InstallersLeft &left);
    void closeOnceQuiet();
    void sayInstallersGoOn(const InstallersLeft &left);

    void buildPictures();
    void buildMenu();
    void connectHandlers();
    void setDownloadControlsEnabled(bool enabled);
    // The box that says why the session did not start what was asked.
    void sayRefusal(SessionRequest request, const SessionRefusal &refusal);
    void appendLog(const QString &line);
    void replaceLog(const QStringList &lines);
    void markStatusDone();

    std::unique_ptr<Ui::TF_Vela_Install> ui;
    Platform &m_platform;
    Settings m_settings;
    FormatSettings m_formats;
    std::function<QDate()> m_today;
    QMenu *m_popupMenu1 = nullptr;
    std::unique_ptr<Database> m_database; // MySQL50Connection1 with SQLTransaction1
    TFFirma *m_ffirma = nullptr;
    // Goes before the widgets it reports to.
    std::unique_ptr<SessionHost> m_session;
    bool m_shown = false;
    bool m_closeRequested = false;
    bool m_quitDone = false;                        // the session has ended what ran; the window may close
    std::optional<InstallersLeft> m_installersLeft; // once the session has quit
    bool m_restartNoticeShown = false;
    QPointer<QWidget> m_questionBox;
    quint64 m_question = 0; // the question the box shows; 0: none
};

} // namespace vela::ui
