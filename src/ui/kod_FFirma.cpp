#include "kod_FFirma.h"

#include "ui_kod_FFirma.h"

#include "MessageBoxes.h"
#include "ScreenFit.h"
#include "database/Database.h"
#include "platform/Error.h"
#include "platform/Platform.h"

#include <QAbstractButton>
#include <QFontInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QScreen>
#include <QStandardItemModel>
#include <QStyle>
#include <QTimer>

#include <algorithm>
#include <chrono>

using vela::company::StepOutcome;
using vela::company::VatStatus;
using vela::ui::MessageBox;
using vela::ui::MessageBoxes;
namespace box = vela::ui::box;

namespace {

const QString kJeste = QStringLiteral("jeste");
const QString kNije = QStringLiteral("nije");

bool isEnter(int key) {
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

// A box's length limit counts UTF-16 units: a cut there can leave half of a character beyond the
// BMP, which would reach the database as "?".
void keepWholeCharacters(QLineEdit *edit) {
    QObject::connect(edit, &QLineEdit::textChanged, edit, [edit](const QString &text) {
        QString whole;
        for (qsizetype i = 0; i < text.size(); ++i) {
            const QChar c = text.at(i);
            if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
                whole += c;
                whole += text.at(++i);
            } else if (!c.isSurrogate()) {
                whole += c;
            }
        }
        if (whole.size() != text.size())
            edit->setText(whole);
    });
}

using U = Ui::TFFirma;
using Box = QLineEdit *U::*;

// The record's boxes in the order the save checks them, with their record field, the message when
// one is empty at save (none: may stay empty), their key handler and where Up, Down and Enter move
// the focus (none: the key does nothing special).
struct Field {
    Box box;
    QString vela::company::CompanyRecord::*value;
    const char16_t *missing;
    bool (TFFirma::*keyDown)(int);
    Box up, down, enter;
};

using R = vela::company::CompanyRecord;
constexpr Field kFields[] = {
    {&U::Edit2, &R::naziv, u"Unesite naziv korisnika", &TFFirma::Edit2KeyDown, nullptr, &U::Edit3, &U::Edit3},
    {&U::Edit3, &R::adresa, u"Unesite ulicu i broj", &TFFirma::Edit3KeyDown, &U::Edit2, &U::Edit4, &U::Edit4},
    {&U::Edit4, &R::pbroj, u"Unesite poštanski broj", &TFFirma::Edit4KeyDown, &U::Edit3, &U::Edit5,
     &U::Edit5},
    {&U::Edit5, &R::grad, u"Unesite grad", &TFFirma::Edit5KeyDown, &U::Edit4, &U::Edit6, &U::Edit6},
    {&U::Edit6, &R::telefon, u"Unesite telefon korisnika", &TFFirma::Edit6KeyDown, &U::Edit5, &U::Edit7,
     &U::Edit7},
    {&U::Edit7, &R::email, u"Unesite email korisnika", &TFFirma::Edit7KeyDown, &U::Edit6, &U::Edit8,
     &U::Edit8},
    {&U::Edit8, &R::pib, u"Unesite PIB korisnika", &TFFirma::Edit8KeyDown, &U::Edit7, &U::Edit9, &U::Edit9},
    {&U::Edit13, &R::jid, u"Unesite JID korisnika", &TFFirma::Edit13KeyDown, &U::Edit9, &U::Edit10,
     &U::Edit10},
    {&U::Edit9, &R::matbroj, u"Unesite matični broj korisnika", &TFFirma::Edit9KeyDown, &U::Edit8, &U::Edit13,
     &U::Edit13},
    // Up skips the JID box; Enter in the last box goes back up.
    {&U::Edit10, &R::sifdel, nullptr, &TFFirma::Edit10KeyDown, &U::Edit9, &U::Edit11, &U::Edit11},
    {&U::Edit11, &R::vlasnik, u"Unesite ime vlasnika", &TFFirma::Edit11KeyDown, &U::Edit10, nullptr,
     &U::Edit10},
};

const Field &fieldOf(Box box) {
    return *std::find_if(std::begin(kFields), std::end(kFields),
                         [box](const Field &f) { return f.box == box; });
}

// Moves the focus as the table says and selects the target's text; true when the key moved it.
bool navigate(U &ui, Box box, int key) {
    const Field &f = fieldOf(box);
    Box to = nullptr;
    if (key == Qt::Key_Up)
        to = f.up;
    else if (key == Qt::Key_Down)
        to = f.down;
    else if (isEnter(key))
        to = f.enter;
    if (!to)
        return false;
    QLineEdit *target = ui.*to;
    target->setFocus();
    target->selectAll();
    return true;
}

// The rollback's own message, then why the server refused, in the one box of the failure.
QString changeFailedText(const vela::company::StepOutcome &out) {
    if (out.changeError.isEmpty())
        return TFFirma::kChangeFailed;
    return TFFirma::kChangeFailed + QStringLiteral("\n\n") + out.changeError;
}

// A save that went through says so in its band's caption for a moment; no box to click away.
void showSaved(QLabel *caption) {
    auto *timer = caption->findChild<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
    if (!timer) {
        timer = new QTimer(caption);
        timer->setSingleShot(true);
        timer->setInterval(std::chrono::seconds(2));
        QObject::connect(timer, &QTimer::timeout, caption,
                         [caption, text = caption->text(), style = caption->styleSheet()] {
                             caption->setText(text);
                             caption->setStyleSheet(style);
                         });
    }
    // The caption's own small size would hide the word; it takes the size of the band's text.
    if (!timer->isActive())
        caption->setStyleSheet(caption->styleSheet() +
                               QStringLiteral(" color: rgb(0, 128, 0); font-weight: bold; font-size: %1px;")
                                   .arg(QFontInfo(caption->window()->font()).pixelSize()));
    caption->setText(QStringLiteral("Sačuvano"));
    timer->start();
}

} // namespace

TFFirma::TFFirma(vela::Database &db, vela::Platform &platform, QWidget *parent)
    : QDialog(parent), ui(new Ui::TFFirma), m_platform(platform), m_steps(db.settings()),
      m_accounts(new QStandardItemModel(0, 2, this)) {
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    QFont verdana = font();
    verdana.setFamily(QStringLiteral("Verdana"));
    verdana.setPixelSize(12);
    setFont(verdana);

    ui->ComboBox1->setCurrentText(QStringLiteral("1"));

    m_accounts->setHorizontalHeaderLabels({QStringLiteral("Tek. rac."), QStringLiteral("Banka")});
    ui->DBGrid4->setModel(m_accounts);
    // Names on one line; the number column as wide as its content, the bank taking the rest. The
    // rows' height follows the band's (fitAccountRows).
    ui->DBGrid4->setWordWrap(false);
    ui->DBGrid4->horizontalHeader()->setStretchLastSection(true);
    ui->DBGrid4->installEventFilter(this);

    QStyle *s = style();
    ui->OPCIJA54->setIcon(s->standardIcon(QStyle::SP_DialogSaveButton));
    ui->OPCIJA52->setIcon(s->standardIcon(QStyle::SP_BrowserReload));
    ui->SpeedButton1->setIcon(s->standardIcon(QStyle::SP_DialogApplyButton));
    ui->OPCIJA55->setIcon(s->standardIcon(QStyle::SP_DialogSaveButton));
    ui->OPCIJA53->setIcon(s->standardIcon(QStyle::SP_DialogResetButton));
    ui->OPCIJA51->setIcon(s->standardIcon(QStyle::SP_TrashIcon));
    ui->OPCIJA21->setIcon(s->standardIcon(QStyle::SP_DialogCloseButton));

    onClick(ui->OPCIJA52, &TFFirma::OPCIJA52Click);
    onClick(ui->OPCIJA54, &TFFirma::OPCIJA54Click);
    onClick(ui->OPCIJA21, &TFFirma::OPCIJA21Click);
    onClick(ui->OPCIJA55, &TFFirma::OPCIJA55Click);
    onClick(ui->OPCIJA53, &TFFirma::OPCIJA53Click);
    onClick(ui->OPCIJA51, &TFFirma::OPCIJA51Click);
    onClick(ui->SpeedButton1, &TFFirma::SpeedButton1Click);

    for (const Field &f : kFields)
        (ui->*f.box)->installEventFilter(this);
    ui->Edit24->installEventFilter(this);
    for (QLineEdit *edit : findChildren<QLineEdit *>())
        keepWholeCharacters(edit);
    new vela::ui::ScreenFit(this);
}

TFFirma::~TFFirma() {
    stopStep();
    delete ui;
}

// --- Steps ------------------------------------------------------------------------------------

// The buttons that start a step; the busy cursor tells that one runs.
void TFFirma::setStepButtonsEnabled(bool enabled) {
    for (QWidget *b : std::initializer_list<QWidget *>{ui->OPCIJA52, ui->OPCIJA54, ui->OPCIJA55, ui->OPCIJA51,
                                                       ui->SpeedButton1})
        b->setEnabled(enabled);
    if (enabled)
        unsetCursor();
    else
        setCursor(Qt::BusyCursor);
}

void TFFirma::startStep(vela::company::CompanyStep *step, Shown shown) {
    m_step = step;
    setStepButtonsEnabled(false);
    connect(step, &vela::company::CompanyStep::finished, this,
            [this, step, shown = std::move(shown)](const StepOutcome &outcome) {
                step->deleteLater();
                m_step = nullptr;
                setStepButtonsEnabled(true);
                if (outcome.cancelled)
                    return;
                vela::ui::runGuarded(this, [&] {
                    shown(outcome);
                    if (!outcome.readError.isEmpty())
                        throw vela::Error(outcome.readError);
                });
            });
    step->start();
}

// A step nobody waits for any more: its result is dropped, and the worker stops before its next
// statement.
void TFFirma::stopStep() {
    vela::company::CompanyStep *step = m_step;
    if (!step)
        return;
    m_step = nullptr;
    step->disconnect(this);
    step->cancel();
    step->deleteLater();
    setStepButtonsEnabled(true);
}

void TFFirma::onClick(QAbstractButton *button, void (TFFirma::*handler)()) {
    connect(button, &QAbstractButton::clicked, this,
            [this, handler] { vela::ui::runGuarded(this, [this, handler] { (this->*handler)(); }); });
}

bool TFFirma::eventFilter(QObject *watched, QEvent *event) {
    if (watched == ui->DBGrid4 && event->type() == QEvent::Resize)
        fitAccountRows();
    if (event->type() != QEvent::KeyPress)
        return QDialog::eventFilter(watched, event);
    const int key = static_cast<QKeyEvent *>(event)->key();
    bool handled = false;
    vela::ui::runGuarded(this, [&] {
        if (watched == ui->Edit24) {
            handled = Edit24KeyPress(key);
            return;
        }
        for (const Field &f : kFields)
            if (watched == ui->*f.box)
                handled = (this->*f.keyDown)(key);
    });
    return handled || QDialog::eventFilter(watched, event);
}

void TFFirma::showEvent(QShowEvent *event) {
    QDialog::showEvent(event);
    FormShow();
}

// However the window goes (the quit, or its owner hiding it), a step's result has nobody to show it to.
void TFFirma::hideEvent(QHideEvent *event) {
    if (!event->spontaneous())
        stopStep();
    QDialog::hideEvent(event);
}

// The window has no close box; the quit button is its only way out, so Escape must not close it.
void TFFirma::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// Showing loads nothing: the boxes keep what they held when the window was last closed.
void TFFirma::FormShow() {
    if (const QScreen *screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());
}

// --- Company record ---------------------------------------------------------------------------

void TFFirma::OPCIJA52Click() {
    if (stepRunning())
        return;
    startStep(m_steps.load(this), [this](const StepOutcome &out) {
        if (!out.stored)
            return;
        for (const Field &f : kFields)
            (ui->*f.box)->setText(out.stored->record.*f.value);
        showVat(out.stored->vat);
        if (!out.accounts)
            return;
        showAccounts(*out.accounts);
        ui->Edit23->clear();
        ui->Edit24->clear();
    });
}

bool TFFirma::requireFilled() {
    for (const Field &f : kFields) {
        QLineEdit *edit = ui->*f.box;
        if (f.missing && edit->text().isEmpty()) {
            MessageBoxes::inform(this, box::kRequiredField, QString::fromUtf16(f.missing));
            edit->setFocus();
            return false;
        }
    }
    return true;
}

void TFFirma::OPCIJA54Click() {
    if (!stepRunning() && requireFilled())
        PROC_FIRMA_UNOS();
}

vela::company::CompanyRecord TFFirma::typedRecord() const {
    vela::company::CompanyRecord r;
    for (const Field &f : kFields)
        r.*f.value = (ui->*f.box)->text();
    return r;
}

void TFFirma::PROC_FIRMA_UNOS() {
    if (stepRunning())
        return;
    const std::optional<int> station = vela::company::parseStation(ui->ComboBox1->currentText());
    if (!station) {
        MessageBoxes::tell(this, box::kInvalidStation, QStringLiteral("Unesite broj stanice (1 - 10)"),
                           MessageBox::Icon::Warning);
        ui->ComboBox1->setFocus();
        return;
    }
    startStep(m_steps.save(typedRecord(), *station, this), [this](const StepOutcome &out) {
        if (!out.changed)
            return;
        if (*out.changed)
            showSaved(ui->LabelOsnovniPodaci);
        else
            MessageBoxes::inform(this, box::kDatabaseChange, changeFailedText(out));
        if (out.accounts)
            showAccounts(*out.accounts);
    });
}

// --- Field navigation -------------------------------------------------------------------------

bool TFFirma::Edit2KeyDown(int key) {
    return navigate(*ui, &U::Edit2, key);
}
bool TFFirma::Edit3KeyDown(int key) {
    return navigate(*ui, &U::Edit3, key);
}
bool TFFirma::Edit4KeyDown(int key) {
    return navigate(*ui, &U::Edit4, key);
}
bool TFFirma::Edit5KeyDown(int key) {
    return navigate(*ui, &U::Edit5, key);
}
bool TFFirma::Edit6KeyDown(int key) {
    return navigate(*ui, &U::Edit6, key);
}
bool TFFirma::Edit7KeyDown(int key) {
    return navigate(*ui, &U::Edit7, key);
}
bool TFFirma::Edit8KeyDown(int key) {
    return navigate(*ui, &U::Edit8, key);
}
bool TFFirma::Edit9KeyDown(int key) {
    return navigate(*ui, &U::Edit9, key);
}
bool TFFirma::Edit13KeyDown(int key) {
    return navigate(*ui, &U::Edit13, key);
}
bool TFFirma::Edit10KeyDown(int key) {
    return navigate(*ui, &U::Edit10, key);
}
bool TFFirma::Edit11KeyDown(int key) {
    return navigate(*ui, &U::Edit11, key);
}

// --- Quit -------------------------------------------------------------------------------------

QStringList TFFirma::leftoverFiles() {
    QStringList files;
    for (const char *name : {"Py_Prodati_Artikli.py", "Py_Sifarnik_Artikli.py", "Py_Lager.py",
                             "Py_Predlog_Primedba.py", "prodati_artikli.csv"})
        files << QStringLiteral("c:\\Castell\\Python\\") + QLatin1String(name);
    return files;
}

void TFFirma::OPCIJA21Click() {
    // Off the window's thread: a file a scanner holds is waited for there.
    vela::company::removeFiles(m_platform, leftoverFiles());
    reject();
}

// --- Bank accounts ----------------------------------------------------------------------------

void TFFirma::showAccounts(const QList<vela::company::BankAccount> &accounts) {
    m_accounts->removeRows(0, m_accounts->rowCount());
    const QColor maroon(128, 0, 0);
    for (const vela::company::BankAccount &a : accounts) {
        auto *number = new QStandardItem(a.tekuciRacun);
        number->setData(a.rbr, Qt::UserRole);
        number->setForeground(maroon);
        m_accounts->appendRow({number, new QStandardItem(a.banka)});
    }
    ui->DBGrid4->resizeColumnToContents(0);
    if (m_accounts->rowCount() > 0)
        ui->DBGrid4->setCurrentIndex(m_accounts->index(0, 0));
}

// At least four accounts and the titles within the grid's height, each row one line of text: the
// grid's font steps down from the window's until they fit.
void TFFirma::fitAccountRows() {
    QTableView *grid = ui->DBGrid4;
    const int available = grid->height() - 2 * grid->frameWidth();
    QFont font = this->font();
    int line = QFontMetrics(font).height();
    while (line + 2 + 4 * line > available && font.pixelSize() > 8) {
        font.setPixelSize(font.pixelSize() - 1);
        line = QFontMetrics(font).height();
    }
    grid->setFont(font);
    grid->horizontalHeader()->setFixedHeight(line + 2);
    grid->verticalHeader()->setMinimumSectionSize(line);
    grid->verticalHeader()->setDefaultSectionSize(line);
    grid->resizeColumnToContents(0);
}

void TFFirma::resetAccountBoxes() {
    ui->Edit23->clear();
    ui->Edit24->clear();
    ui->Edit23->setFocus();
}

void TFFirma::OPCIJA55Click() {
    if (stepRunning())
        return;
    startStep(m_steps.addAccount(ui->Edit24->text(), ui->Edit23->text(), this),
              [this](const StepOutcome &out) {
                  if (!out.changed)
                      return;
                  if (*out.changed)
                      showSaved(ui->LabelTekuciRacuni);
                  else
                      MessageBoxes::inform(this, box::kDatabaseChange, changeFailedText(out));
                  if (!out.accounts)
                      return;
                  showAccounts(*out.accounts);
                  resetAccountBoxes();
              });
}

bool TFFirma::Edit24KeyPress(int key) {
    if (!isEnter(key))
        return false;
    OPCIJA55Click(); // does nothing while a step runs, as the disabled button
    return true;
}

void TFFirma::OPCIJA53Click() {
    ui->Edit23->clear();
    ui->Edit24->clear();
}

void TFFirma::OPCIJA51Click() {
    if (stepRunning())
        return;
    if (!MessageBoxes::confirm(this, box::kConfirmDeleteAccount,
                               QStringLiteral("Da li zelite da obrisete tekuci racun ?")))
        return;
    const QModelIndex current = ui->DBGrid4->currentIndex();
    // With no account listed there is nothing to delete, and nothing to report.
    std::optional<int> rbr;
    if (current.isValid())
        rbr = m_accounts->index(current.row(), 0).data(Qt::UserRole).toInt();
    startStep(m_steps.deleteAccount(rbr, this), [this](const StepOutcome &out) {
        if (out.changed && !*out.changed)
            MessageBoxes::inform(this, box::kDatabaseChange, changeFailedText(out));
        if (!out.accounts)
            return;
        showAccounts(*out.accounts);
        resetAccountBoxes();
    });
}

// --- VAT status -------------------------------------------------------------------------------

void TFFirma::showVat(std::optional<VatStatus> status) {
    if (!status)
        return;
    const bool in = *status == VatStatus::InSystem;
    (in ? ui->RadioGroup2Da : ui->RadioGroup2Ne)->setChecked(true);
    ui->Label3->setText(in ? kJeste : kNije);
}

void TFFirma::SpeedButton1Click() {
    if (stepRunning())
        return;
    // The direction is the option chosen now, not the stored status; with none chosen there is no
    // status to store.
    std::optional<VatStatus> status;
    if (ui->RadioGroup2Da->isChecked())
        status = VatStatus::InSystem;
    else if (ui->RadioGroup2Ne->isChecked())
        status = VatStatus::NotInSystem;
    if (!status) {
        MessageBoxes::tell(this, box::kVatNotChosen,
                           QStringLiteral("Unesite da li je korisnik u sistemu PDV-a (Da ili Ne)"),
                           MessageBox::Icon::Warning);
        return;
    }
    if (!MessageBoxes::confirm(this, box::kConfirmVat,
                               QStringLiteral("Da li zelite da promenite poresku obavezu ?")))
        return;
    startStep(m_steps.switchVat(*status, this),
              [this, in = *status == VatStatus::InSystem](const StepOutcome &out) {
                  if (!out.changed)
                      return;
                  if (!*out.changed) {
                      MessageBoxes::inform(this, box::kDatabaseChange, changeFailedText(out));
                      return;
                  }
                  ui->Label3->setText(in ? kJeste : kNije);
                  if (out.accounts)
                      showAccounts(*out.accounts);
              });
}
