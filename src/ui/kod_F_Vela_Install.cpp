/*
 * Runs the tool's main window: a code gate on the first page and, behind it, buttons, a menu and
 * links that start downloads, installers, database creation and a support bundle. Such a click
 * hands its request and the folder in Edit2 to the SessionHost and returns. The session answers
 * through the signals wired in connectSession, and their slots update the controls, the log pane
 * and the message boxes. A job goes from jobStarting through progress and downloads to
 * jobFinished, which re-enables what jobStarting disabled. Closing is a request first: the window
 * goes once the job has ended and the installers are accounted for.
 */
#include "kod_F_Vela_Install.h"
#include "ui_kod_F_Vela_Install.h"

#include "Artwork.h"
#include "MessageBoxes.h"
#include "ScreenFit.h"
#include "database/Database.h"
#include "download/ByteSize.h"
#include "gate/AccessCode.h"
#include "install/SessionHost.h"
#include "kod_FFirma.h"
#include "platform/Error.h"
#include "platform/PlainText.h"

#include <QCloseEvent>
#include <QCursor>
#include <QKeyEvent>
#include <QMenu>
#include <QScreen>
#include <QUrl>
#include <algorithm>

namespace vela::ui {

namespace {

const QColor kGreen(0, 128, 0);
const QColor kFailureRed(196, 0, 0);
const QString kNoConnection = QStringLiteral("Ne postoji konekcija na internet");

// Sets both text roles, because labels draw with WindowText while edit-like widgets draw with
// Text. It starts from the widget's own palette, so the other roles, such as a background set
// earlier, are kept.
void setTextColour(QWidget *w, const QColor &colour) {
    QPalette palette = w->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    w->setPalette(palette);
}

// Builds the font anew from the family, so bold or italic set on the widget before is lost. The
// hover handlers further down copy the current font instead and change its weight alone.
void setLabelFont(QWidget *w, const QString &family, int pointSize) {
    QFont font(family);
    font.setPointSize(pointSize);
    w->setFont(font);
}

// A null pointer gives an empty string, so a table row may leave a text out with nullptr.
QString fromU16(const char16_t *text) {
    return text ? QString::fromUtf16(text) : QString();
}

} // namespace

TF_Vela_Install::TF_Vela_Install(Platform &platform, const Settings &settings,
                                 const FormatSettings &ownFormats, QWidget *parent)
    : QWidget(parent), ui(std::make_unique<Ui::TF_Vela_Install>()), m_platform(platform),
      m_settings(settings), m_formats(ownFormats), m_today([] { return QDate::currentDate(); }),
      m_database(std::make_unique<Database>(ConnectionSettings::fromSettings(settings))),
      m_session(std::make_unique<SessionHost>(platform, settings, ownFormats)) {
    // Has to come first: it creates the widgets that the rest of the constructor, appButtons() and
    // linkLabels() point to.
    ui->setupUi(this);

    QFont verdana(QStringLiteral("Verdana"));
    verdana.setPixelSize(12);
    setFont(verdana);
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    setPalette(white);
    setAutoFillBackground(true);
    // A child widget paints its palette's Window colour only when told to fill its background, so
    // without this the panel would not paint its own white.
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
    // Colours and labels are paired by position: footer[0] goes to Label10, footer[5] to Label15.
    // The loop counts the labels, so a label added to the list needs a colour added here, or the
    // loop reads past the array.
    const QColor footer[] = {QColor(53, 162, 181), QColor(53, 162, 181), QColor(41, 94, 133),
                             QColor(196, 0, 0),    QColor(46, 150, 69),  QColor(41, 94, 133)};
    const QList<QLabel *> footerLabels{ui->Label10, ui->Label11, ui->Label12,
                                       ui->Label13, ui->Label14, ui->Label15};
    for (int i = 0; i < footerLabels.size(); ++i)
        setTextColour(footerLabels[i], footer[i]);
    // Every typed character of the code shows as "*", whatever the style's own choice.
    ui->Edit1->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
    // Only the host part of the address is shown; a click opens the full address from the
    // settings. An address without a scheme would leave the label empty, because QUrl then takes
    // the whole text for a path.
    ui->StaticText1->setText(QUrl(m_settings.productSiteUrl).host());
    ui->StaticText2->setText(QUrl(m_settings.makerSiteUrl).host());

    buildPictures();
    buildMenu();
    connectHandlers();
    connectSession();
    ui->Notebook1->setCurrentWidget(ui->Page1);
    new ScreenFit(this);
    FormCreate();
}

// The open question goes first: its box is closed with its id already cleared, so closing it sends
// the session no answer. Then the session's signals are cut off, so none of them reaches a window
// being destroyed.
TF_Vela_Install::~TF_Vela_Install() {
    withdrawQuestion();
    FormDestroy();
}

// Replaces the source of today's date. SpeedButton2Click asks it anew at each attempt, so a clock
// set later applies from the next attempt on.
void TF_Vela_Install::setClock(std::function<QDate()> today) {
    m_today = std::move(today);
}

// The one table of application buttons. buildPictures, connectHandlers and
// setDownloadControlsEnabled all walk it, so a row added here gets its picture, its click and its
// disabling during a job without further code.
std::vector<TF_Vela_Install::AppButton> TF_Vela_Install::appButtons() const {
    using W = TF_Vela_Install;
    return {
        {ui->SpeedButton3, &W::SpeedButton3Click, u"Castell", QColor(41, 94, 133)},
        {ui->SpeedButton5, &W::SpeedButton5Click, u"Pulta", QColor(196, 90, 0)},
        {ui->SpeedButton4, &W::SpeedButton4Click, u"Hospita", QColor(120, 60, 150)},
        {ui->SpeedButton6, &W::SpeedButton6Click, u"Ledra", QColor(0, 130, 130)},
        {ui->SpeedButton9, &W::SpeedButton9Click, u"F", QColor(46, 150, 69)},
        {ui->SpeedButton13, &W::SpeedButton13Click, u"M", QColor(196, 0, 0)},
        {ui->SpeedButton14, &W::SpeedButton14Click, u"L", QColor(200, 150, 0)},
    };
}

// The one table of link labels. The label finds the click handler in eventFilter; the LinkId finds
// the label when jobDownloaded reveals it or installerStarted colours it. A label missing here
// gets no hover, no click and no green.
std::vector<TF_Vela_Install::LinkLabel> TF_Vela_Install::linkLabels() const {
    using W = TF_Vela_Install;
    return {
        {ui->Label23, LinkId::MariaDb32, &W::Label23Click},
        {ui->Label24, LinkId::MariaDb64, &W::Label24Click},
        {ui->Label26, LinkId::CreateDatabase, &W::Label26Click},
        {ui->Label25, LinkId::Python, &W::Label25Click},
        {ui->Label32, LinkId::HeidiSql, &W::Label32Click},
    };
}

void TF_Vela_Install::buildPictures() {
    using namespace artwork;
    ui->SpeedButton2->setIcon(check());
    ui->SpeedButton8->setIcon(clear());
    ui->SpeedButton7->setIcon(exit());
    ui->SpeedButton1->setIcon(tools());
    for (const AppButton &app : appButtons()) {
        const QString word = QString::fromUtf16(app.word);
        // The length of the word picks the look. "Pulta" has five letters, so it gets a 104x52
        // picture with the word as tooltip; "F" has one, so it gets a 40x40 tile shown at 32x32,
        // and its tooltip is the button's own text.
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
    for (const auto &l : logos)
        showLogo(l.image, QString::fromUtf16(l.title), QString::fromUtf16(l.subtitle), l.colour, l.scale);
}

// Builds the popup menu from one table, whose row order is the order on screen. A row needs either
// a tool, whose catalogue entry gives the caption, or a caption of its own; with neither, the
// entry would have no text.
void TF_Vela_Install::buildMenu() {
    using artwork::menuEntry;
    using W = TF_Vela_Install;
    m_popupMenu1 = new QMenu(this);
    m_popupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    const QColor blue(41, 94, 133), green(46, 150, 69), orange(196, 90, 0), teal(0, 130, 130), red(196, 0, 0);
    // The entries in menu order; a caption comes from the tool catalogue where the entry downloads.
    const struct {
        const char *name;
        void (W::*click)();
        std::optional<ToolId> tool;
        const char16_t *caption;
        QColor colour;
        const char16_t *glyph;
        bool inTavor; // in the "Tavor - Database" submenu
    } entries[] = {
        {"MenuItem6", &W::MenuItem6Click, std::nullopt, u"Folders & Images", orange, u"F", false},
        {"MenuItem4", &W::MenuItem4Click, ToolId::TotalCommander32, nullptr, blue, u"T", false},
        {"MenuItem5", &W::MenuItem5Click, ToolId::TotalCommander64, nullptr, blue, u"T", false},
        {"MenuItem1", &W::MenuItem1Click, ToolId::MariaDb32, nullptr, teal, u"M", false},
        {"MenuItem2", &W::MenuItem2Click, ToolId::MariaDb64, nullptr, teal, u"M", false},
        {"MenuItem3", &W::MenuItem3Click, ToolId::Python, nullptr, green, u"P", false},
        {"MenuItem12", &W::MenuItem12Click, ToolId::Database, nullptr, red, u"S", true},
        {"MenuItem13", &W::MenuItem13Click, ToolId::Tables, nullptr, red, u"S", true},
        {"MenuItem10", &W::MenuItem10Click, ToolId::HeidiSql, nullptr, orange, u"H", false},
        {"MenuItem14", &W::MenuItem14Click, ToolId::AnyDesk, nullptr, red, u"A", false},
        {"MenuItem11", &W::MenuItem11Click, std::nullopt, u"Zevra", green, u"Z", false},
        {"MenuItem15", &W::MenuItem15Click, ToolId::Fonts, nullptr, blue, u"Aa", false},
        {"MenuItemPodrska", &W::SupportBundleClick, std::nullopt, u"Paket za podršku", teal, u"?", false},
    };
    QMenu *tavor = nullptr;
    for (const auto &e : entries) {
        // The submenu is made when the first row that belongs in it comes up, which puts it
        // between the Python and HeidiSql entries. The next such row finds it made and joins it,
        // so rows of the submenu should stay together in the table.
        if (e.inTavor && !tavor) {
            tavor = new QMenu(QStringLiteral("Tavor - Database"), m_popupMenu1);
            tavor->setIcon(menuEntry(red, QStringLiteral("DB")));
            tavor->menuAction()->setObjectName(QStringLiteral("MenuItem7"));
            m_popupMenu1->addMenu(tavor);
        }
        QString caption = fromU16(e.tool ? toolEntry(*e.tool).caption : e.caption);
        // "&" in a caption is a letter here, not a shortcut marker.
        QMenu *menu = e.inTavor ? tavor : m_popupMenu1;
        // Doubling makes Qt draw the character itself: "Folders & Images" is passed as "Folders &&
        // Images" and reads with a single "&". Left single, it would vanish from the caption and
        // mark the next character as a shortcut.
        QAction *action = menu->addAction(menuEntry(e.colour, fromU16(e.glyph)),
                                          caption.replace(QLatin1Char('&'), QLatin1String("&&")));
        action->setObjectName(QLatin1String(e.name));
        // The handler pointer is copied into the lambda because the table is a local array, gone
        // by the time the user opens the menu.
        connect(action, &QAction::triggered, this,
                [this, click = e.click] { runGuarded(this, [&] { (this->*click)(); }); });
    }
}

void TF_Vela_Install::connectHandlers() {
    // Wraps a member handler so that it runs inside runGuarded, as the menu entries and the label
    // clicks do. The handler is captured by value, since the returned lambda outlives this call.
    auto guarded = [this](auto handler) {
        return [this, handler] { runGuarded(this, [&] { (this->*handler)(); }); };
    };
    connect(ui->SpeedButton2, &QToolButton::clicked, this, guarded(&TF_Vela_Install::SpeedButton2Click));
    connect(ui->SpeedButton8, &QToolButton::clicked, this, guarded(&TF_Vela_Install::SpeedButton8Click));
    connect(ui->SpeedButton7, &QToolButton::clicked, this, guarded(&TF_Vela_Install::SpeedButton7Click));
    connect(ui->SpeedButton1, &QToolButton::clicked, this, guarded(&TF_Vela_Install::SpeedButton1Click));
    connect(ui->SpeedButton15, &QToolButton::clicked, this, guarded(&TF_Vela_Install::SpeedButton15Click));
    for (const AppButton &app : appButtons())
        connect(app.button, &QToolButton::clicked, this, guarded(app.click));
    ui->Edit1->installEventFilter(this);
    // A QLabel has no clicked signal, so clicks on labels are recognised in eventFilter from the
    // mouse events themselves.
    for (QLabel *l : {ui->StaticText1, ui->StaticText2, ui->Panel9})
        l->installEventFilter(this);
    for (const LinkLabel &link : linkLabels()) {
        // Without tracking, a widget gets move events only while a mouse button is held down, and
        // the link would not turn bold under a passing pointer.
        link.label->setMouseTracking(true);
        link.label->installEventFilter(this);
    }
}

// Wires the session's reports to the window. Each connection, the lambdas included, names this
// window as its receiver, and that lets FormDestroy drop them all with one disconnect.
void TF_Vela_Install::connectSession() {
    SessionHost *session = m_session.get();
    connect(session, &SessionHost::refused, this,
            [this](SessionRequest request, const SessionRefusal &refusal) {
                runGuarded(this, [&] { sayRefusal(request, refusal); });
            });
    connect(session, &SessionHost::logLine, this, &TF_Vela_Install::appendLog);
    connect(session, &SessionHost::depotSigned, this, [this](const QString &comment) {
        appendLog(QStringLiteral("\r\n- Potpisan spisak datoteka depoa: ") + comment);
    });
    connect(session, &SessionHost::jobStarting, this, &TF_Vela_Install::jobStarting);
    connect(session, &SessionHost::jobProgress, this, &TF_Vela_Install::jobProgress);
    connect(session, &SessionHost::downloaded, this, &TF_Vela_Install::jobDownloaded);
    connect(session, &SessionHost::jobFinished, this, &TF_Vela_Install::jobFinished);
    connect(session, &SessionHost::asked, this, &TF_Vela_Install::sessionAsked);
    // The id is compared so that the late closing of an earlier question does not take away the
    // box of the one now open.
    connect(session, &SessionHost::questionClosed, this, [this](quint64 id) {
        if (id == m_question)
            withdrawQuestion();
    });
    connect(session, &SessionHost::databaseCreated, this, &TF_Vela_Install::databaseCreated);
    connect(session, &SessionHost::installerStarted, this, &TF_Vela_Install::installerStarted);
    connect(session, &SessionHost::installerFinished, this, &TF_Vela_Install::installerFinished);
    connect(session, &SessionHost::quitReady, this, &TF_Vela_Install::quitReady);
    connect(session, &SessionHost::supportBundleMade, this,
            [this](const SupportBundleResult &result) { appendLog(supportBundleLine(result)); });
}

// Handles the Enter key of the code box and the clicks and hovering of the labels. Three labels
// are named one by one; any other label carrying this filter is taken for a link, so a new plain
// label with the filter must be excluded in the move and leave cases too.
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
        // Another button's release is not a click here; it goes on to the default handling below.
        if (static_cast<QMouseEvent *>(event)->button() != Qt::LeftButton)
            break;
        runGuarded(this, [&] {
            if (label == ui->StaticText1)
                StaticText1Click();
            else if (label == ui->StaticText2)
                StaticText2Click();
            else if (label == ui->Panel9)
                Panel9Click();
            else
                for (const LinkLabel &link : linkLabels())
                    if (label == link.label)
                        (this->*link.click)();
        });
        // The click has been dealt with, so the label itself does not get the release. Move and
        // leave events are passed on after the font has changed.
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

// Centring and the connection check belong to the first showing; m_shown keeps a later show event
// from moving a window the user has placed elsewhere. For example, a free area of 1920x1040 at the
// origin has its centre at (959, 519) and an 800x600 window at (399, 299), so the window moves to
// (560, 220).
void TF_Vela_Install::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    if (!m_shown) {
        m_shown = true;
        if (const QScreen *screen = this->screen())
            move(screen->availableGeometry().center() - rect().center());
        runGuarded(this, [this] { FormShow(); });
    }
}

// Called from the first showEvent, so the label tells the state of the connection as the window
// opened, not as it changes afterwards.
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
    // A job still running ends with the session, and tells nothing more to a window on its way out.
    m_session->disconnect(this);
}

void TF_Vela_Install::closeEvent(QCloseEvent *event) {
    // The session ends what runs and lets the installers go on. A database step's result is not
    // waited for; a job's cancelled end and the word on the installers are.
    if (!m_closeRequested) {
        // The flag makes the quit a single request: closing again while the window waits comes
        // back here without a second quit(). It also tells the other slots that their results are
        // no longer of interest.
        m_closeRequested = true;
        withdrawQuestion(); // the quit ends the step that asked
        m_session->quit();
    }
    // With no job and no installer there is nothing to wait for, and the window closes at once.
    // Otherwise the event is ignored and the window stays until closeOnceQuiet calls close()
    // again.
    if (!m_quitDone && !m_session->hasJob() && m_session->installersRunning() == 0)
        m_quitDone = true;
    if (!m_quitDone) {
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

// The word on the installers and the end of the job can come in either order. This stores the
// first, jobFinished reports the second, and both call closeOnceQuiet, which goes on when it has
// the two. If closeEvent has already let the window go, there is nothing left to do.
void TF_Vela_Install::quitReady(const InstallersLeft &left) {
    if (m_quitDone)
        return;
    m_installersLeft = left;
    closeOnceQuiet();
}

// The job reports its cancelled end first, so that its line is in the pane before the window goes.
void TF_Vela_Install::closeOnceQuiet() {
    if (!m_installersLeft || m_session->hasJob())
        return;
    sayInstallersGoOn(*m_installersLeft);
    // Must be set before close(): with installers still running, closeEvent would find the quit
    // not done and ignore the event again.
    m_quitDone = true;
    close();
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
    // Qt has two codes for this key: Key_Return on the main keyboard and Key_Enter on the keypad.
    if (key == Qt::Key_Return || key == Qt::Key_Enter)
        SpeedButton2Click();
}

// The code is worked out at each attempt from the current date, so a window left open past
// midnight expects the new day's code. The comparison is exact: a different case or a stray space
// counts as wrong, and the box is then emptied for another try.
void TF_Vela_Install::SpeedButton2Click() {
    const QString code = accessCodeOfDay(m_today());
    if (ui->Edit1->text() == code) {
        ui->Notebook1->setCurrentWidget(ui->Page2);
        // The pane is emptied before the preflight starts, so that lines the session reports from
        // it are not wiped.
        ui->Memo1->clear();
        ui->Label3->clear();
        m_session->startPreflight(); // what the visit should know first; nothing waits for it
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

void TF_Vela_Install::setDownloadControlsEnabled(bool enabled) {
    // Covers what starts a job and the folder box. The cancel button and the links are left out:
    // jobStarting and jobFinished show and hide the one, and Label26 is switched by the database
    // handlers. The casts give the braced list a single element type, which it needs to compile.
    for (QWidget *w : {static_cast<QWidget *>(ui->SpeedButton1), static_cast<QWidget *>(ui->Edit2)})
        w->setEnabled(enabled);
    for (const AppButton &app : appButtons())
        app.button->setEnabled(enabled);
    m_popupMenu1->setEnabled(enabled);
}

// Counts an installer that is just being started as well as what the session itself calls busy.
// The closing code asks hasJob() instead, because it waits for a job's end in particular.
bool TF_Vela_Install::isJobRunning() const {
    return m_session->isBusy() || m_session->installerStarting();
}

void TF_Vela_Install::sayRefusal(SessionRequest request, const SessionRefusal &refusal) {
    // Label26Click disables these before it asks the session, so a refusal has to give them back;
    // no databaseCreated follows to do it. It happens ahead of the switch so that it also holds
    // when a reason returns early or throws.
    if (request == SessionRequest::DatabaseCreation) {
        ui->Label26->setEnabled(true);
        setDownloadControlsEnabled(true);
    }
    if (m_closeRequested && request == SessionRequest::Installer)
        return; // the quit cut its check short
    switch (refusal.reason) {
    case SessionRefusal::Reason::None:
        return;
    case SessionRefusal::Reason::Busy:
        MessageBoxes::tell(
            this, box::kBusy,
            QStringLiteral("Preuzimanje je u toku. Sačekajte da se završi pa pokušajte ponovo."),
            MessageBox::Icon::Information);
        break;
    case SessionRefusal::Reason::NoConnection:
        MessageBoxes::inform(this, box::kNoConnection, kNoConnection);
        break;
    case SessionRefusal::Reason::InvalidFolder:
        MessageBoxes::tell(this, box::kInvalidFolder, refusal.problem, MessageBox::Icon::Warning);
        break;
    case SessionRefusal::Reason::DepotKey:
    case SessionRefusal::Reason::ProxySetting:
        MessageBoxes::show(this, {box::kDownloadError, QString(), refusal.problem, MessageBox::Buttons::Ok,
                                  MessageBox::Icon::Warning});
        break;
    case SessionRefusal::Reason::NotStarted:
        // Leaves as an exception, which is why the refused signal is connected through runGuarded.
        throw Error(refusal.problem);
    }
}

void TF_Vela_Install::DownloadProgress(qint64 position, qint64 total) {
    if (total > 0) {
        ui->ProgressBar1->setRange(0, 100);
        // Multiplying first keeps the integer division from giving 0: 750 of 3000 bytes is 75000 /
        // 3000 = 25. If more arrives than was announced, say 3300 of 3000, the 110 is held at 100.
        ui->ProgressBar1->setValue(int(std::clamp<qint64>(position * 100 / total, 0, 100)));
    } else {
        ui->ProgressBar1->setRange(0, 0); // length unknown: busy indicator
    }
}

void TF_Vela_Install::markStatusDone() {
    setTextColour(ui->Label3, kGreen);
    // A maximum of 0 means the bar was left as a busy indicator by a download of unknown length.
    // It gets a real range and is filled, or it would go on moving after the end.
    if (ui->ProgressBar1->maximum() == 0) {
        ui->ProgressBar1->setRange(0, 100);
        ui->ProgressBar1->setValue(100);
    }
}

namespace {

// Lines are separated by CR LF; any other control character, or a line or paragraph separator, came
// from outside and is shown escaped, so it cannot make a line of its own.
QString paneText(const QString &lines) {
    // The split comes before the escaping, which would otherwise turn the line breaks themselves
    // into visible text. "\r\nabc" splits into an empty part and "abc" and is joined again as
    // "\nabc", the form the text widget breaks lines on.
    QStringList parts = lines.split(QLatin1String("\r\n"));
    for (QString &part : parts)
        part = escapeControls(part);
    return parts.join(QLatin1Char('\n'));
}

} // namespace

// Every addition to the log pane comes through here: CR LF, then the text, so that a blank line
// precedes it. The catalogues' texts carry their CR LF already; a text without one gets it here.
void TF_Vela_Install::appendLog(const QString &line) {
    const QString crlf = QStringLiteral("\r\n");
    // "abc" and "\r\nabc" end up the same here. Added after a line "x", either one leaves the pane
    // with x, an empty line and abc.
    const QString text = paneText(line.startsWith(crlf) ? line : crlf + line);
    if (ui->Memo1->document()->isEmpty())
        ui->Memo1->setPlainText(text);
    else
        ui->Memo1->appendPlainText(text);
}

// What takes the place of the pane's lines (the visit's lines are in vela-visit.log): one line each,
// without the blank lines of the entries.
void TF_Vela_Install::replaceLog(const QStringList &lines) {
    // Unlike paneText, this does not split at CR LF: a line break inside an entry is escaped with
    // the other control characters, so one entry stays one line of the pane.
    QStringList shown;
    for (const QString &line : lines)
        shown << escapeControls(line);
    ui->Memo1->setPlainText(shown.join(QLatin1Char('\n')));
}

// Returns the blank lines between entries too, and for an empty pane a list of one empty string,
// not an empty list.
QStringList TF_Vela_Install::logLines() const {
    return ui->Memo1->toPlainText().split(QLatin1Char('\n'));
}

// The one routine behind every download job: the session starts it, the window follows it. The job
// ends early on a failure, before the status turns green and the log line is written.
void TF_Vela_Install::runInstallJob(const InstallPlan &plan, std::optional<LinkId> revealsLink) {
    // The folder is read once: a job never straddles two install roots.
    m_session->startJob(plan, ui->Edit2->text(), revealsLink);
}

// Runs on the session's signal and not on the click, so a job that is refused leaves the controls
// and the last status as they were.
void TF_Vela_Install::jobStarting() {
    setDownloadControlsEnabled(false);
    ui->Label3->clear();
    // Green belongs to the job that succeeded, not to whatever follows it.
    setTextColour(ui->Label3, palette().color(QPalette::WindowText));
    ui->Label33->clear();
    ui->SpeedButton15->setVisible(true);
}

// The bar, the status label and the line show one snapshot of the session's, so they agree.
void TF_Vela_Install::jobProgress(const ProgressSnapshot &snapshot, const ProgressTexts &texts,
                                  bool newTransfer) {
    ui->Label33->setText(texts.line);
    const bool downloading = snapshot.stage != JobProgress::Stage::Unpacking;
    // While unpacking runs, the status label is left alone and keeps the green word of the
    // finished download. Once the job has ended, a status that came with the end replaces it; an
    // empty one does not wipe it if the job ended in unpacking.
    if (downloading || snapshot.end != ProgressSnapshot::End::Running) {
        if (!texts.status.isEmpty())
            ui->Label3->setText(texts.status);
        else if (downloading)
            ui->Label3->clear();
    }
    if (snapshot.end != ProgressSnapshot::End::Running || !downloading)
        return;
    // The previous file may have left the bar as a busy indicator or full, so a new transfer
    // starts again from a plain 0 to 100 range.
    if (newTransfer) {
        ui->ProgressBar1->setRange(0, 100);
        ui->ProgressBar1->setValue(0);
    }
    // Nothing is shown until the first bytes have come; otherwise a transfer whose length is not
    // known yet would turn the bar into a busy indicator at once.
    if (snapshot.done > 0)
        DownloadProgress(snapshot.done, snapshot.total);
}

// Comes when the downloads are complete, ahead of jobFinished. The link is revealed here because
// the file it needs is now there.
void TF_Vela_Install::jobDownloaded(std::optional<LinkId> revealsLink) {
    markStatusDone();
    if (revealsLink)
        for (const LinkLabel &link : linkLabels())
            if (link.id == *revealsLink)
                link.label->setVisible(true);
}

// Ends what jobStarting began. The colour tells the outcome: a success keeps the green from
// markStatusDone, a failure turns red, and any other end, such as a cancel, goes back to the
// normal text colour. The log line is written before a box opens, so the pane already shows it
// behind the box.
void TF_Vela_Install::jobFinished(const JobResult &result, const JobEnd &end) {
    setDownloadControlsEnabled(true);
    // A job that failed after its downloads (its unpacking) does not stay green.
    if (result.outcome == JobResult::Outcome::Failed)
        setTextColour(ui->Label3, kFailureRed);
    else if (!result.ok())
        setTextColour(ui->Label3, palette().color(QPalette::WindowText));
    ui->SpeedButton15->setVisible(false);
    if (const QString line = jobEndLine(result, end); !line.isEmpty())
        appendLog(line);
    switch (end.box) {
    case JobEnd::Box::None:
        break;
    case JobEnd::Box::DownloadError:
        MessageBoxes::show(this, {box::kDownloadError, QString(), downloadFailureText(result, end),
                                  MessageBox::Buttons::Ok, MessageBox::Icon::Warning});
        break;
    case JobEnd::Box::NoSpace:
        MessageBoxes::show(this, {box::kNoSpace, QString(), result.message, MessageBox::Buttons::Ok,
                                  MessageBox::Icon::Warning});
        break;
    case JobEnd::Box::HandlerError:
        MessageBoxes::show(this, {box::kHandlerError, QString(), result.message, MessageBox::Buttons::Ok,
                                  MessageBox::Icon::Critical});
        break;
    }
    // Kept for last because it may close the window: a quit waits for this report when a job was
    // still running.
    if (m_closeRequested)
        closeOnceQuiet();
}

// One question is open at a time: a new one closes the box of the last, which then goes
// unanswered. The id is copied into the callback, so a late click on an old box does not match
// m_question and is dropped.
void TF_Vela_Install::sessionAsked(const SessionQuestion &question) {
    withdrawQuestion();
    m_question = question.id;
    m_questionBox = MessageBoxes::ask(this, box::kFileHeld, question.text, [this, id = question.id](bool ok) {
        if (id != m_question)
            return; // withdrawn meanwhile
        // The question is forgotten before the answer goes out. Should the session ask the next
        // one from within answer(), clearing afterwards would wipe the new id.
        m_question = 0;
        m_questionBox = nullptr;
        m_session->answer(id, ok);
    });
}

// The id is set to 0 before the box closes, so a callback set off by close() finds a mismatch and
// answers nothing. This relies on real questions having an id other than 0.
void TF_Vela_Install::withdrawQuestion() {
    m_question = 0;
    if (QWidget *box = m_questionBox.data()) {
        m_questionBox = nullptr;
        box->close();
    }
}

// The log's word on a job that did not succeed; a successful one has said its line already.
QString TF_Vela_Install::jobEndLine(const JobResult &result, const JobEnd &end) const {
    switch (end.line) {
    case JobEnd::Line::None:
        return QString();
    case JobEnd::Line::UnpackCancelled:
        return QStringLiteral("\r\n- Raspakivanje je prekinuto: %1").arg(result.file);
    case JobEnd::Line::DownloadCancelledKept:
        // Used when part of the file was kept. The size is written with the separators from the
        // format settings this window was built with.
        return QStringLiteral(
                   "\r\n- Preuzimanje je prekinuto: %1 (sačuvano %2; sledeći klik nastavlja odatle)")
            .arg(result.file,
                 FormatByteSize(result.partialKept, m_formats.thousandSeparator, m_formats.decimalSeparator));
    case JobEnd::Line::DownloadCancelled:
        return QStringLiteral("\r\n- Preuzimanje je prekinuto: %1").arg(result.file);
    case JobEnd::Line::UnpackFailed:
        // Both texts go in through one arg() call, which fills the markers in a single pass. With
        // two chained calls, a "%2" inside a file name would be taken for the place of the reason.
        return QStringLiteral("\r\n- Raspakivanje nije uspelo: %1 (%2)").arg(result.file, end.reason);
    case JobEnd::Line::LocalFileFailed:
        return QStringLiteral("\r\n- Posao nije završen: %1").arg(end.reason);
    case JobEnd::Line::DownloadFailed:
        return QStringLiteral("\r\n- Preuzimanje nije uspelo: %1 (%2)").arg(result.file, end.reason);
    }
    return QString();
}

// The engine's words first, then which file from which server, and what to try.
QString TF_Vela_Install::downloadFailureText(const JobResult &result, const JobEnd &end) {
    QString advice;
    switch (end.advice) {
    case JobEnd::Advice::DownloadAgain:
        advice = QStringLiteral("Kliknite ponovo da se datoteka preuzme iznova; ako se greška ponovi, "
                                "javite se podršci.");
        break;
    case JobEnd::Advice::CheckServer:
        advice = QStringLiteral("Server ne daje ovu datoteku; proverite adresu servera u podešavanjima ili "
                                "se javite podršci.");
        break;
    // No particular advice is treated as a connection problem, so the box has something to try in
    // this case too.
    case JobEnd::Advice::None:
    case JobEnd::Advice::CheckConnection:
        advice = QStringLiteral("Proverite vezu pa kliknite ponovo — preuzimanje se nastavlja gde je stalo.");
        break;
    }
    return QStringLiteral("%1\n\nDatoteka: %2\nServer: %3\n\n%4")
        .arg(result.message, result.file, result.source, advice);
}

// Only asks for the cancel. The button stays and the controls stay disabled until the session
// reports the end through jobFinished.
void TF_Vela_Install::SpeedButton15Click() {
    m_session->cancelJob();
}

void TF_Vela_Install::PackageButtonClick(const Package &package) {
    runInstallJob(planFor(package), std::nullopt);
}

// The link to reveal travels with the job and comes back in jobDownloaded. Packages and the folder
// plan pass none, as no label waits for them.
void TF_Vela_Install::ToolEntryClick(const ToolEntry &entry) {
    runInstallJob(planFor(entry), entry.revealsLink);
}

void TF_Vela_Install::MenuItem6Click() {
    runInstallJob(foldersAndImagesPlan(), std::nullopt);
}

// The result comes back later as one line in the log pane, through the supportBundleMade
// connection.
void TF_Vela_Install::SupportBundleClick() {
    m_session->startSupportBundle(ui->Edit2->text());
}

void TF_Vela_Install::MenuItem11Click() {
    m_platform.openUrl(m_settings.fiscalSiteUrl);
}

void TF_Vela_Install::SpeedButton1Click() {
    // popup() returns at once, and the chosen entry runs through its own triggered connection.
    m_popupMenu1->popup(QCursor::pos());
}

// --- installer links ----------------------------------------------------------------------------

// The package is held and checked on the session's thread; the link turns green once it has started.
void TF_Vela_Install::InstallerLinkClick(const InstallerLink &link) {
    m_session->startInstaller(link, ui->Edit2->text());
}

// Finds the label by its id and paints it white on green. The background has to be switched on,
// since a label does not paint its Window colour by default.
void TF_Vela_Install::installerStarted(LinkId id) {
    for (const LinkLabel &l : linkLabels()) {
        if (l.id != id)
            continue;
        l.label->setAutoFillBackground(true);
        QPalette palette = l.label->palette();
        palette.setColor(QPalette::Window, kGreen);
        palette.setColor(QPalette::WindowText, Qt::white);
        l.label->setPalette(palette);
    }
}

int TF_Vela_Install::installersRunning() const {
    return m_session->installersRunning();
}

// The log line has been written; a failure gets its box, a restart its notice in the heading.
void TF_Vela_Install::installerFinished(const InstallerResult &result) {
    switch (result.outcome) {
    case InstallerOutcome::Finished:
    case InstallerOutcome::Cancelled:
        break;
    case InstallerOutcome::RestartNeeded:
        // The notice is added to the title once, however many installers ask for a restart;
        // without the flag each would lengthen the title again.
        if (!m_restartNoticeShown) {
            m_restartNoticeShown = true;
            setWindowTitle(windowTitle() +
                           QStringLiteral(" — ponovo pokrenite Windows da bi instalacija bila dovršena"));
        }
        break;
    case InstallerOutcome::Busy:
        // The number of tries is one more than the number of retries, because the first run is not
        // a retry: retries of 3 reads as 4 tries.
        MessageBoxes::tell(this, box::kInstallerBusy,
                           QStringLiteral("Instalacija %1 nije izvršena: u toku je druga instalacija "
                                          "(kod %2). Pokušano je %3 puta.\n\nSačekajte da se druga "
                                          "instalacija završi, pa kliknite na vezu ponovo.")
                               .arg(result.package, exitCodeText(result.exitCode.value_or(0)))
                               .arg(result.retries + 1),
                           MessageBox::Icon::Warning);
        break;
    case InstallerOutcome::Failed: {
        QString text = QStringLiteral("Instalacija %1 nije uspela.\n\n").arg(result.package);
        // The exit code is optional, so its absence is tested before it is read. A known code
        // without a meaning is shown with a note saying so, and a log file is named below only
        // when there is one.
        if (!result.exitCode)
            text += QStringLiteral("Izlazni kod instalacije nije poznat.");
        else if (result.meaning.isEmpty())
            text += QStringLiteral("Izlazni kod: %1 (značenje ovog koda nije poznato)")
                        .arg(exitCodeText(*result.exitCode));
        else
            text +=
                QStringLiteral("Izlazni kod: %1 — %2").arg(exitCodeText(*result.exitCode), result.meaning);
        if (!result.msiLog.isEmpty())
            text += QStringLiteral("\nDnevnik instalacije: %1").arg(result.msiLog);
        MessageBoxes::tell(this, box::kInstallerFailed, text, MessageBox::Icon::Warning);
        break;
    }
    case InstallerOutcome::NotStarted:
        MessageBoxes::tell(this, box::kInstallerFailed,
                           QStringLiteral("Instalacija %1 nije ponovo pokrenuta.\n\n%2")
                               .arg(result.package, escapeControls(result.problem)),
                           MessageBox::Icon::Warning);
        break;
    }
}

// Quitting leaves the installers running; the technician learns that their outcome is not followed.
void TF_Vela_Install::sayInstallersGoOn(const InstallersLeft &left) {
    // Installers still running and installers waiting for another try get a paragraph each, since
    // the first go on and the second will not start. With both, one box shows the two with a blank
    // line between them; with neither, no box appears.
    QStringList parts;
    if (!left.running.isEmpty())
        parts << QStringLiteral("Instalacija još radi i nastaviće se posle zatvaranja alata; njen ishod "
                                "neće biti zapisan:\n%1")
                     .arg(left.running.join(QLatin1Char('\n')));
    if (!left.waiting.isEmpty())
        parts << QStringLiteral("Instalacija je čekala ponovni pokušaj i neće biti pokrenuta:\n%1")
                     .arg(left.waiting.join(QLatin1Char('\n')));
    if (!parts.isEmpty())
        MessageBoxes::tell(this, box::kInstallerRunning, parts.join(QStringLiteral("\n\n")),
                           MessageBox::Icon::Information);
}

// Runs on each mouse move over the link, so it may set bold on a font that is bold already, which
// changes nothing. Label23MouseLeave takes it back.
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
// the log pane then shows what ran, or which statement of which script failed and why.
void TF_Vela_Install::Label26Click() {
    // The check is needed although the label gets disabled: an event filter sees a mouse event
    // before the disabled widget drops it, so a second click still arrives here.
    if (!ui->Label26->isEnabled())
        return; // one creation at a time
    // The controls are disabled before the session is asked. A refusal that came back during the
    // call would otherwise enable them first and leave them disabled for good.
    setDownloadControlsEnabled(false);
    ui->Label26->setEnabled(false);
    m_session->startDatabaseCreation(ui->Edit2->text());
}

void TF_Vela_Install::databaseCreated(const DatabaseCreation &result, bool cancelled) {
    // Comes before the early return and the boxes, so the controls are given back whether the
    // creation succeeded, failed or was cancelled.
    ui->Label26->setEnabled(true);
    setDownloadControlsEnabled(true);
    if (cancelled || m_closeRequested)
        return; // only quitting cancels
    // Once the work has begun, its output takes the pane's place; a script that is not there yet is
    // only added as a word.
    if (result.begun) {
        replaceLog(QStringList{creationHeading(result.started)} + result.lines);
    } else {
        for (const QString &line : result.lines)
            appendLog(line);
    }
    // Applies whether or not the work had begun: the box repeats the result's lines, which the
    // pane has by now.
    if (!result.ok)
        MessageBoxes::tell(this, box::kDatabaseCreation,
                           QStringLiteral("Baza tavor nije napravljena.\n\n") +
                               result.lines.join(QLatin1Char('\n')),
                           MessageBox::Icon::Warning);
}

// The company window is made on the first click and reused afterwards. Modality has to be set
// while it is hidden, as Qt applies a change at the next show; show() then returns at once, with
// the other windows blocked until it is hidden.
void TF_Vela_Install::Panel9Click() {
    if (!m_ffirma)
        m_ffirma = new TFFirma(*m_database, m_platform, this);
    m_ffirma->setWindowModality(Qt::ApplicationModal);
    m_ffirma->show();
}

} // namespace vela::ui
