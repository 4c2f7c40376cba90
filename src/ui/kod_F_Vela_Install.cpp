#include "kod_F_Vela_Install.h"
#include "ui_kod_F_Vela_Install.h"

#include "Artwork.h"
#include "MessageBoxes.h"
#include "database/Database.h"
#include "download/ArchiveExtractor.h"
#include "download/ByteSize.h"
#include "download/Downloader.h"
#include "gate/AccessCode.h"
#include "kod_FFirma.h"
#include "platform/Error.h"
#include "platform/FileSystem.h"
#include "platform/RegionalSetup.h"
#include "tools/DatabaseCreator.h"

#include <QCloseEvent>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QFutureWatcher>
#include <QKeyEvent>
#include <QMenu>
#include <QScreen>
#include <QTemporaryDir>
#include <QUrl>
#include <algorithm>

namespace vela::ui {

namespace {

const QColor kGreen(0, 128, 0);
const QString kNoConnection = QStringLiteral("Ne postoji konekcija na internet");

void setTextColour(QWidget *w, const QColor &colour) {
    QPalette palette = w->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    w->setPalette(palette);
}

void setLabelFont(QWidget *w, const QString &family, int pointSize) {
    QFont font(family);
    font.setPointSize(pointSize);
    w->setFont(font);
}

QString fromU16(const char16_t *text) {
    return text ? QString::fromUtf16(text) : QString();
}

} // namespace

// One download job at a time: while it runs, the controls that would start another are disabled.
class TF_Vela_Install::Job {
public:
    explicit Job(TF_Vela_Install &window) : m_window(window) {
        m_window.m_jobRunning = true;
        m_window.setDownloadControlsEnabled(false);
    }
    ~Job() {
        m_window.m_jobRunning = false;
        m_window.m_checksums = ChecksumList();
        m_window.setDownloadControlsEnabled(true);
        if (m_window.m_closeRequested)
            QMetaObject::invokeMethod(&m_window, &QWidget::close, Qt::QueuedConnection);
    }
    Job(const Job &) = delete;
    Job &operator=(const Job &) = delete;

private:
    TF_Vela_Install &m_window;
};

TF_Vela_Install::TF_Vela_Install(Platform &platform, const Settings &settings,
                                 const FormatSettings &ownFormats, QWidget *parent)
    : QWidget(parent), ui(std::make_unique<Ui::TF_Vela_Install>()), m_platform(platform),
      m_settings(settings), m_formats(ownFormats), m_today([] { return QDate::currentDate(); }),
      m_database(std::make_unique<Database>(ConnectionSettings::fromSettings(settings))) {
    ui->setupUi(this);

    QFont verdana(QStringLiteral("Verdana"));
    verdana.setPixelSize(12);
    setFont(verdana);
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    setPalette(white);
    setAutoFillBackground(true);
    ui->Panel8->setAutoFillBackground(true);

    const QColor domainColour(53, 162, 181);
    setTextColour(ui->StaticText1, domainColour);
    setTextColour(ui->StaticText2, domainColour);
    for (QLabel *l : {ui->Label6, ui->Label5}) {
        setLabelFont(l, QStringLiteral("Times New Roman"), 17);
        setTextColour(l, QColor(41, 94, 133));
    }
    for (QLabel *l : {ui->Label8, ui->Label9})
        setLabelFont(l, QStringLiteral("Modern No. 20"), 22);
    setTextColour(ui->Label8, QColor(196, 0, 0));
    setTextColour(ui->Label9, QColor(46, 150, 69));
    setLabelFont(ui->Label4, QStringLiteral("Verdana"), 8);
    setTextColour(ui->Label4, QColor(67, 105, 148));
    setLabelFont(ui->Panel9, QStringLiteral("Verdana"), 12);
    const QColor footer[] = {QColor(53, 162, 181), QColor(53, 162, 181), QColor(41, 94, 133),
                             QColor(196, 0, 0),    QColor(46, 150, 69),  QColor(41, 94, 133)};
    const QList<QLabel *> footerLabels{ui->Label10, ui->Label11, ui->Label12,
                                       ui->Label13, ui->Label14, ui->Label15};
    for (int i = 0; i < footerLabels.size(); ++i)
        setTextColour(footerLabels[i], footer[i]);
    // Every typed character of the code shows as "*", whatever the style's own choice.
    ui->Edit1->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
    ui->StaticText1->setText(QUrl(m_settings.productSiteUrl).host());
    ui->StaticText2->setText(QUrl(m_settings.makerSiteUrl).host());

    buildPictures();
    buildMenu();
    connectHandlers();
    ui->Notebook1->setCurrentWidget(ui->Page1);
    FormCreate();
}

TF_Vela_Install::~TF_Vela_Install() {
    FormDestroy();
}

void TF_Vela_Install::setClock(std::function<QDate()> today) {
    m_today = std::move(today);
}

void TF_Vela_Install::buildPictures() {
    using namespace artwork;
    ui->SpeedButton2->setIcon(check());
    ui->SpeedButton8->setIcon(clear());
    ui->SpeedButton7->setIcon(exit());
    ui->SpeedButton1->setIcon(tools());
    const struct {
        QToolButton *button;
        const char16_t *word;
        QColor colour;
    } apps[] = {
        {ui->SpeedButton3, u"Castell", QColor(41, 94, 133)},
        {ui->SpeedButton5, u"Pulta", QColor(196, 90, 0)},
        {ui->SpeedButton4, u"Hospita", QColor(120, 60, 150)},
        {ui->SpeedButton6, u"Ledra", QColor(0, 130, 130)},
        {ui->SpeedButton9, u"F", QColor(46, 150, 69)},
        {ui->SpeedButton13, u"M", QColor(196, 0, 0)},
        {ui->SpeedButton14, u"L", QColor(200, 150, 0)},
    };
    for (const auto &app : apps) {
        const QString word = QString::fromUtf16(app.word);
        const bool pictureOnly = word.size() > 1;
        app.button->setIcon(pictureOnly ? tile(word, app.colour, 104, 52) : tile(word, app.colour, 40, 40));
        app.button->setIconSize(pictureOnly ? QSize(104, 52) : QSize(32, 32));
        app.button->setToolTip(pictureOnly ? word : app.button->text());
    }
    // The logo boxes of the gate overlap; each logo takes the middle of its box so they do not.
    const struct {
        QLabel *image;
        const char16_t *title;
        const char16_t *subtitle;
        QColor colour;
        double scale;
    } logos[] = {
        {ui->Image6, u"Vela", u"software", QColor(41, 94, 133), 1.0},
        {ui->Image4, u"Castell", u"restoran", QColor(41, 94, 133), 0.8},
        {ui->Image5, u"F", u"", QColor(46, 150, 69), 0.8},
        {ui->Image1, u"Pulta", u"maloprodaja", QColor(196, 90, 0), 0.7},
        {ui->Image3, u"Hospita", u"recepcija", QColor(120, 60, 150), 0.7},
        {ui->Image2, u"ESIR", u"fiskalizacija", QColor(0, 130, 130), 0.6},
        {ui->Image7, u"Ledra", u"", QColor(0, 130, 130), 0.45},
    };
    for (const auto &l : logos) {
        const QSize box = l.image->size();
        l.image->setAlignment(Qt::AlignCenter);
        l.image->setPixmap(logo(QString::fromUtf16(l.title), QString::fromUtf16(l.subtitle), l.colour,
                                int(box.width() * l.scale), int(box.height() * l.scale)));
    }
}

void TF_Vela_Install::buildMenu() {
    using artwork::menuEntry;
    m_popupMenu1 = new QMenu(this);
    m_popupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    auto add = [](QMenu *menu, const char *name, QString caption, const QIcon &icon) {
        // "&" in a caption is a letter here, not a shortcut marker.
        QAction *action = menu->addAction(icon, caption.replace(QLatin1Char('&'), QLatin1String("&&")));
        action->setObjectName(QLatin1String(name));
        return action;
    };
    auto tool = [this](const char *name) {
        const ToolEntry *entry = toolEntry(name);
        return [this, entry] { runGuarded(this, [&] { ToolEntryClick(*entry); }); };
    };
    auto caption = [](const char *name) { return fromU16(toolEntry(name)->caption); };
    const QColor blue(41, 94, 133), green(46, 150, 69), orange(196, 90, 0), teal(0, 130, 130), red(196, 0, 0);

    connect(add(m_popupMenu1, "MenuItem6", QStringLiteral("Folders & Images"),
                menuEntry(orange, QStringLiteral("F"))),
            &QAction::triggered, this, [this] { runGuarded(this, [this] { MenuItem6Click(); }); });
    const struct {
        const char *name;
        QColor colour;
        const char16_t *glyph;
    } before[] = {{"MenuItem4", blue, u"T"},
                  {"MenuItem5", blue, u"T"},
                  {"MenuItem1", teal, u"M"},
                  {"MenuItem2", teal, u"M"},
                  {"MenuItem3", green, u"P"}};
    for (const auto &e : before)
        connect(add(m_popupMenu1, e.name, caption(e.name), menuEntry(e.colour, QString::fromUtf16(e.glyph))),
                &QAction::triggered, this, tool(e.name));

    QMenu *tavor = new QMenu(QStringLiteral("Tavor - Database"), m_popupMenu1);
    tavor->setIcon(menuEntry(red, QStringLiteral("DB")));
    tavor->menuAction()->setObjectName(QStringLiteral("MenuItem7"));
    m_popupMenu1->addMenu(tavor);
    for (const char *name : {"MenuItem12", "MenuItem13"})
        connect(add(tavor, name, caption(name), menuEntry(red, QStringLiteral("S"))), &QAction::triggered,
                this, tool(name));

    const struct {
        const char *name;
        QColor colour;
        const char16_t *glyph;
    } after[] = {{"MenuItem10", orange, u"H"}, {"MenuItem14", red, u"A"}};
    for (const auto &e : after)
        connect(add(m_popupMenu1, e.name, caption(e.name), menuEntry(e.colour, QString::fromUtf16(e.glyph))),
                &QAction::triggered, this, tool(e.name));
    connect(add(m_popupMenu1, "MenuItem11", QStringLiteral("Zevra"), menuEntry(green, QStringLiteral("Z"))),
            &QAction::triggered, this, [this] { runGuarded(this, [this] { MenuItem11Click(); }); });
    connect(add(m_popupMenu1, "MenuItem15", caption("MenuItem15"), menuEntry(blue, QStringLiteral("Aa"))),
            &QAction::triggered, this, tool("MenuItem15"));
}

void TF_Vela_Install::connectHandlers() {
    auto guarded = [this](auto handler) {
        return [this, handler] { runGuarded(this, [&] { (this->*handler)(); }); };
    };
    connect(ui->SpeedButton2, &QToolButton::clicked, this, guarded(&TF_Vela_Install::SpeedButton2Click));
    connect(ui->SpeedButton8, &QToolButton::clicked, this, guarded(&TF_Vela_Install::SpeedButton8Click));
    connect(ui->SpeedButton7, &QToolButton::clicked, this, guarded(&TF_Vela_Install::SpeedButton7Click));
    connect(ui->SpeedButton1, &QToolButton::clicked, this, guarded(&TF_Vela_Install::SpeedButton1Click));
    for (const Package &package : packages()) {
        auto *button = findChild<QToolButton *>(QLatin1String(package.button));
        connect(button, &QToolButton::clicked, this,
                [this, &package] { runGuarded(this, [&] { PackageButtonClick(package); }); });
    }
    ui->Edit1->installEventFilter(this);
    for (QLabel *l : {ui->StaticText1, ui->StaticText2, ui->Panel9})
        l->installEventFilter(this);
    for (QLabel *l : {ui->Label23, ui->Label24, ui->Label25, ui->Label26, ui->Label32}) {
        l->setMouseTracking(true);
        l->installEventFilter(this);
    }
}

bool TF_Vela_Install::eventFilter(QObject *watched, QEvent *event) {
    if (watched == ui->Edit1 && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        runGuarded(this, [&] { Edit1KeyPress(key); });
        return false; // the key goes on to the edit as usual
    }
    auto *label = qobject_cast<QLabel *>(watched);
    if (!label)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonRelease: {
        if (static_cast<QMouseEvent *>(event)->button() != Qt::LeftButton)
            break;
        runGuarded(this, [&] {
            if (label == ui->StaticText1)
                StaticText1Click();
            else if (label == ui->StaticText2)
                StaticText2Click();
            else if (label == ui->Panel9)
                Panel9Click();
            else if (label == ui->Label26)
                Label26Click();
            else
                for (const InstallerLink &link : installerLinks())
                    if (label->objectName() == QLatin1String(link.label))
                        InstallerLinkClick(link);
        });
        return true;
    }
    case QEvent::MouseMove:
        if (label != ui->StaticText1 && label != ui->StaticText2 && label != ui->Panel9)
            Label23MouseMove(label);
        break;
    case QEvent::Leave:
        if (label != ui->StaticText1 && label != ui->StaticText2 && label != ui->Panel9)
            Label23MouseLeave(label);
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

// --- window -------------------------------------------------------------------------------------

void TF_Vela_Install::FormCreate() {}

void TF_Vela_Install::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    if (!m_shown) {
        m_shown = true;
        if (const QScreen *screen = this->screen())
            move(screen->availableGeometry().center() - rect().center());
        runGuarded(this, [this] { FormShow(); });
    }
}

void TF_Vela_Install::FormShow() {
    if (m_platform.isConnected()) {
        setTextColour(ui->Label2, kGreen);
        ui->Label2->setText(QStringLiteral("is connected"));
    } else {
        setTextColour(ui->Label2, QColor(255, 0, 0));
        ui->Label2->setText(QStringLiteral("no  connection"));
    }
}

void TF_Vela_Install::FormDestroy() {
    // Clients are children of the window and go with it; a transfer still running is ended first.
    if (HttpClient)
        HttpClient->abort();
}

void TF_Vela_Install::closeEvent(QCloseEvent *event) {
    if (m_jobRunning) {
        // The running job ends at once; the window closes when it has returned.
        m_closeRequested = true;
        if (HttpClient)
            HttpClient->abort();
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

void TF_Vela_Install::SpeedButton7Click() {
    close();
}

void TF_Vela_Install::StaticText1Click() {
    m_platform.openUrl(m_settings.productSiteUrl);
}

void TF_Vela_Install::StaticText2Click() {
    m_platform.openUrl(m_settings.makerSiteUrl);
}

// --- access gate --------------------------------------------------------------------------------

void TF_Vela_Install::Edit1KeyPress(int key) {
    if (key == Qt::Key_Return || key == Qt::Key_Enter)
        SpeedButton2Click();
}

void TF_Vela_Install::SpeedButton2Click() {
    const QDate today = m_today();
    const QString dateText = formatShortDate(today.year(), today.month(), today.day(), m_formats);
    const QString code = accessCodeOfDay(dateText, m_settings.accessCodeOffsets);
    if (ui->Edit1->text() == code) {
        ui->Notebook1->setCurrentWidget(ui->Page2);
        ui->Memo1->clear();
        ui->Label3->clear();
        return;
    }
    MessageBoxes::inform(this, box::kWrongPassword, QStringLiteral("Password nije ispravan"));
    ui->Edit1->clear();
    ui->Edit1->setFocus();
}

void TF_Vela_Install::SpeedButton8Click() {
    ui->Edit1->clear();
}

// --- downloads ----------------------------------------------------------------------------------

QString TF_Vela_Install::nativeOf(const QString &windowsPath) const {
    return m_platform.nativePath(windowsPath);
}

void TF_Vela_Install::setDownloadControlsEnabled(bool enabled) {
    for (QWidget *w : {static_cast<QWidget *>(ui->SpeedButton1), static_cast<QWidget *>(ui->Edit2)})
        w->setEnabled(enabled);
    for (const Package &package : packages())
        findChild<QWidget *>(QLatin1String(package.button))->setEnabled(enabled);
    m_popupMenu1->setEnabled(enabled);
}

bool TF_Vela_Install::startJob() {
    if (!m_jobRunning)
        return true;
    MessageBoxes::tell(this, box::kBusy,
                       QStringLiteral("Preuzimanje je u toku. Sačekajte da se završi pa pokušajte ponovo."),
                       MessageBox::Icon::Information);
    return false;
}

bool TF_Vela_Install::connectedOrSay() {
    if (m_platform.isConnected())
        return true;
    MessageBoxes::inform(this, box::kNoConnection, kNoConnection);
    return false;
}

bool TF_Vela_Install::folderTextOrSay(QString *folderText) {
    *folderText = ui->Edit2->text();
    const QString problem = folderTextProblem(*folderText);
    if (problem.isEmpty())
        return true;
    MessageBoxes::tell(this, box::kInvalidFolder, problem, MessageBox::Icon::Warning);
    return false;
}

// Creates the folders of tail under the root one level at a time; results are ignored, as a missing
// folder shows itself when its file cannot be created.
void TF_Vela_Install::makeFolders(const QString &folderText, const QString &tail) {
    QString path = installRoot(folderText);
    QDir().mkdir(nativeOf(path));
    for (const QString &part : tail.split(QLatin1Char('\\'), Qt::SkipEmptyParts)) {
        path += part + QLatin1Char('\\');
        QDir().mkdir(nativeOf(path));
    }
}

void TF_Vela_Install::newHttpClient() {
    HttpClient = new Downloader(this);
    connect(HttpClient.data(), &Downloader::progress, this,
            [this](qint64 position, qint64 total) { DownloadProgress(sender(), position, total); });
}

// The depot may publish SHA256SUMS; when it does, every file it lists must match before it is kept.
void TF_Vela_Install::loadChecksums() {
    m_checksums = ChecksumList();
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return;
    Downloader quiet;
    const QString file = scratch.filePath(QStringLiteral("SHA256SUMS"));
    try {
        if (!quiet
                 .downloadToFile(QUrl(m_settings.downloadBaseUrl + QStringLiteral("install/SHA256SUMS")),
                                 file)
                 .ok())
            return;
    } catch (const Error &) {
        return;
    }
    QFile list(file);
    if (list.open(QIODevice::ReadOnly) && list.size() < 1024 * 1024)
        m_checksums = ChecksumList::parse(list.readAll());
}

bool TF_Vela_Install::DownloadToFile(const QString &url, const QString &localFile) {
    const QString target = nativeOf(localFile);
    if (target.isEmpty())
        throw Error(QStringLiteral("Unable to create file \"%1\": %2")
                        .arg(localFile, QStringLiteral("invalid path")));
    ui->ProgressBar1->setRange(0, 100);
    ui->ProgressBar1->setValue(0);

    const QString urlPath = url.startsWith(m_settings.downloadBaseUrl)
                                ? url.mid(m_settings.downloadBaseUrl.size())
                                : QUrl(url).path().mid(1);
    const std::optional<QByteArray> expected = m_checksums.expectedFor(urlPath);
    // A listed file is checked before it replaces what is on disk.
    const QString receive = expected ? target + QStringLiteral(".verify") : target;
    const DownloadResult result = HttpClient->downloadToFile(QUrl(url), receive);
    if (!result.ok()) {
        if (result.status != DownloadStatus::Aborted)
            MessageBoxes::show(this, {box::kDownloadError, QString(), result.errorText,
                                      MessageBox::Buttons::Ok, MessageBox::Icon::Warning});
        return false;
    }
    if (!expected)
        return true;
    const std::optional<QByteArray> actual = sha256OfFile(receive);
    if (actual != expected) {
        QFile::remove(receive);
        MessageBoxes::tell(this, box::kDownloadError,
                           QStringLiteral("Preuzeta datoteka %1 nije ispravna: SHA-256 se ne poklapa sa "
                                          "objavljenim na serveru. Datoteka nije sačuvana.")
                               .arg(localFile),
                           MessageBox::Icon::Warning);
        return false;
    }
    if (const fs::Status status = fs::replaceFile(receive, target); !status.ok()) {
        QFile::remove(receive);
        throw Error(QStringLiteral("Unable to create file \"%1\": %2").arg(localFile, status.reason()));
    }
    return true;
}

void TF_Vela_Install::DownloadProgress(QObject *, qint64 position, qint64 total) {
    if (total > 0) {
        ui->ProgressBar1->setRange(0, 100);
        ui->ProgressBar1->setValue(int(std::clamp<qint64>(position * 100 / total, 0, 100)));
    } else {
        ui->ProgressBar1->setRange(0, 0); // length unknown: busy indicator
    }
    ui->Label3->setText(QStringLiteral("Downloaded so far: ") +
                        FormatByteSize(position, m_formats.thousandSeparator, m_formats.decimalSeparator));
}

void TF_Vela_Install::markStatusDone() {
    setTextColour(ui->Label3, kGreen);
    if (ui->ProgressBar1->maximum() == 0) {
        ui->ProgressBar1->setRange(0, 100);
        ui->ProgressBar1->setValue(100);
    }
}

void TF_Vela_Install::appendLog(const QString &line) {
    QString text = line;
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    if (ui->Memo1->document()->isEmpty())
        ui->Memo1->setPlainText(text);
    else
        ui->Memo1->appendPlainText(text);
}

QStringList TF_Vela_Install::logLines() const {
    return ui->Memo1->toPlainText().split(QLatin1Char('\n'));
}

void TF_Vela_Install::PROC_UNZIP(const char *procedure, const QString &folderText) {
    const Extraction &e = extraction(procedure);
    const QString root = installRoot(folderText, QStringLiteral("c:"));
    const QString archive = root + fromU16(e.archive);
    const QString output = root + fromU16(e.outputFolder);
    createZipExtractor()->extractAll(nativeOf(archive), nativeOf(output), archive);
}

// The one routine behind every download job: folders, downloads, then what follows a success.
// A failed download ends the job before the status turns green and the log line is written.
void TF_Vela_Install::runDownloadJob(const DownloadJob &plan) {
    if (!startJob() || !connectedOrSay())
        return;
    QString folderText; // read once: a job never straddles two install roots
    if (!folderTextOrSay(&folderText))
        return;
    Job job(*this);
    for (const QString &folder : plan.folders)
        makeFolders(folderText, folder);
    newHttpClient();
    ui->Label3->clear();
    loadChecksums();
    const QString root = installRoot(folderText, plan.drive);
    for (const auto &[urlPath, localFile] : plan.downloads) {
        if (!DownloadToFile(m_settings.downloadBaseUrl + urlPath, root + localFile))
            return;
    }
    markStatusDone();
    appendLog(plan.logLine);
    if (plan.revealsLink)
        findChild<QLabel *>(QLatin1String(plan.revealsLink))->setVisible(true);
    if (plan.extraction) {
        PROC_UNZIP(plan.extraction, folderText);
        QFile::remove(nativeOf(root + plan.downloads.first().second));
    }
}

void TF_Vela_Install::PackageButtonClick(const Package &package) {
    runDownloadJob({{fromU16(package.folder)},
                    {{fromU16(package.urlPath), fromU16(package.localFile)}},
                    QStringLiteral("\r\n") + fromU16(package.logText),
                    nullptr,
                    package.extraction,
                    QStringLiteral("c:")});
}

void TF_Vela_Install::ToolEntryClick(const ToolEntry &entry) {
    runDownloadJob({{fromU16(entry.folder)},
                    {{fromU16(entry.urlPath), fromU16(entry.localFile)}},
                    fromU16(entry.logLine),
                    entry.revealsLink,
                    entry.extraction,
                    QStringLiteral("C:")});
}

void TF_Vela_Install::MenuItem6Click() {
    QStringList tree;
    for (const char16_t *folder : installTree())
        tree << fromU16(folder);
    runDownloadJob({tree,
                    {{QStringLiteral("install/alati/images.zip"), QStringLiteral("IMAGES\\images.zip")},
                     {QStringLiteral("install/alati/AnyDesk.exe"), QStringLiteral("tools\\AnyDesk.exe")}},
                    QStringLiteral("\r\n- Završen je download ikonica"),
                    nullptr,
                    "PROC_UNZIP_ALATI",
                    QStringLiteral("C:")});
}

void TF_Vela_Install::MenuItem11Click() {
    m_platform.openUrl(m_settings.fiscalSiteUrl);
}

void TF_Vela_Install::SpeedButton1Click() {
    m_popupMenu1->popup(QCursor::pos());
}

// --- installer links ----------------------------------------------------------------------------

void TF_Vela_Install::InstallerLinkClick(const InstallerLink &link) {
    QString folderText;
    if (!folderTextOrSay(&folderText))
        return;
    const QString package = installRoot(folderText) + fromU16(link.packageFile);
    QString program = package;
    QStringList arguments;
    if (link.program) {
        program = fromU16(link.program);
        arguments = {QStringLiteral("/i"), package, QStringLiteral("/passive")};
    }
    QString error;
    if (!m_platform.startDetached(program, arguments, &error))
        throw Error(error);
    auto *label = findChild<QLabel *>(QLatin1String(link.label));
    label->setAutoFillBackground(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::Window, kGreen);
    palette.setColor(QPalette::WindowText, Qt::white);
    label->setPalette(palette);
}

void TF_Vela_Install::Label23MouseMove(QLabel *sender) {
    QFont font = sender->font();
    font.setBold(true);
    sender->setFont(font);
}

void TF_Vela_Install::Label23MouseLeave(QLabel *sender) {
    QFont font = sender->font();
    font.setBold(false);
    sender->setFont(font);
}

// --- database -----------------------------------------------------------------------------------

// Applies the two downloaded scripts to the server of the connection settings, off the UI thread;
// the log pane then gains what ran, or which statement of which script failed and why.
void TF_Vela_Install::Label26Click() {
    if (!startJob())
        return;
    QString folderText;
    if (!folderTextOrSay(&folderText))
        return;
    // Ends in the handler below; a window destroyed before that leaves it behind rather than have it
    // touch a half-destroyed window.
    Job *job = new Job(*this);
    ui->Label26->setEnabled(false);
    const QString folder = installRoot(folderText) + QStringLiteral("Velasoftware\\");
    auto *watcher = new QFutureWatcher<DatabaseCreation>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, job] {
        watcher->deleteLater();
        ui->Label26->setEnabled(true);
        const DatabaseCreation result = watcher->result();
        for (const QString &line : result.lines)
            appendLog(line);
        delete job;
        if (!result.ok)
            MessageBoxes::tell(this, box::kDatabaseCreation,
                               QStringLiteral("Baza tavor nije napravljena.\n\n") +
                                   result.lines.join(QLatin1Char('\n')),
                               MessageBox::Icon::Warning);
    });
    watcher->setFuture(
        DatabaseCreator(m_database->settings())
            .run({{nativeOf(folder + QStringLiteral("ESIR_database.sql")), QStringLiteral("Database")},
                  {nativeOf(folder + QStringLiteral("ESIR_tables.sql")), QStringLiteral("Tables")}}));
}

void TF_Vela_Install::Panel9Click() {
    if (!m_ffirma)
        m_ffirma = new TFFirma(*m_database, m_platform, this);
    m_ffirma->setWindowModality(Qt::ApplicationModal);
    m_ffirma->show();
}

} // namespace vela::ui
