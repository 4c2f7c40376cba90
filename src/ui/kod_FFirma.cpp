#include "kod_FFirma.h"

#include "ui_kod_FFirma.h"

#include "MessageBoxes.h"
#include "database/Database.h"
#include "platform/Platform.h"

#include <QFile>
#include <QKeyEvent>
#include <QScreen>
#include <QStandardItemModel>
#include <QStyle>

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

} // namespace

TFFirma::TFFirma(vela::Database &db, vela::Platform &platform, QWidget *parent)
    : QDialog(parent), ui(new Ui::TFFirma), m_platform(platform), m_store(db),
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
    ui->DBGrid4->setColumnWidth(0, 200);
    ui->DBGrid4->setColumnWidth(1, 120);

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

    for (QLineEdit *edit : {ui->Edit2, ui->Edit3, ui->Edit4, ui->Edit5, ui->Edit6, ui->Edit7, ui->Edit8,
                            ui->Edit9, ui->Edit10, ui->Edit11, ui->Edit13, ui->Edit24})
        edit->installEventFilter(this);
    for (QLineEdit *edit : findChildren<QLineEdit *>())
        keepWholeCharacters(edit);
}

TFFirma::~TFFirma() {
    delete ui;
}

void TFFirma::onClick(QAbstractButton *button, void (TFFirma::*handler)()) {
    connect(button, &QAbstractButton::clicked, this,
            [this, handler] { vela::ui::runGuarded(this, [this, handler] { (this->*handler)(); }); });
}

bool TFFirma::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() != QEvent::KeyPress)
        return QDialog::eventFilter(watched, event);
    const int key = static_cast<QKeyEvent *>(event)->key();
    bool handled = false;
    vela::ui::runGuarded(this, [&] {
        if (watched == ui->Edit2)
            handled = Edit2KeyDown(key);
        else if (watched == ui->Edit3)
            handled = Edit3KeyDown(key);
        else if (watched == ui->Edit4)
            handled = Edit4KeyDown(key);
        else if (watched == ui->Edit5)
            handled = Edit5KeyDown(key);
        else if (watched == ui->Edit6)
            handled = Edit6KeyDown(key);
        else if (watched == ui->Edit7)
            handled = Edit7KeyDown(key);
        else if (watched == ui->Edit8)
            handled = Edit8KeyDown(key);
        else if (watched == ui->Edit9)
            handled = Edit9KeyDown(key);
        else if (watched == ui->Edit10)
            handled = Edit10KeyDown(key);
        else if (watched == ui->Edit11)
            handled = Edit11KeyDown(key);
        else if (watched == ui->Edit13)
            handled = Edit13KeyDown(key);
        else if (watched == ui->Edit24)
            handled = Edit24KeyPress(key);
    });
    return handled || QDialog::eventFilter(watched, event);
}

void TFFirma::showEvent(QShowEvent *event) {
    QDialog::showEvent(event);
    FormShow();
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
    const vela::company::StoredCompany stored = m_store.load();
    const vela::company::CompanyRecord &r = stored.record;
    ui->Edit2->setText(r.naziv);
    ui->Edit3->setText(r.adresa);
    ui->Edit4->setText(r.pbroj);
    ui->Edit5->setText(r.grad);
    ui->Edit6->setText(r.telefon);
    ui->Edit7->setText(r.email);
    ui->Edit8->setText(r.pib);
    ui->Edit13->setText(r.jid);
    ui->Edit9->setText(r.matbroj);
    ui->Edit10->setText(r.sifdel);
    ui->Edit11->setText(r.vlasnik);
    showVat(stored.vat);
    openAccounts();
    ui->Edit23->clear();
    ui->Edit24->clear();
}

bool TFFirma::requireFilled() {
    const std::pair<QLineEdit *, QString> required[] = {
        {ui->Edit2, QStringLiteral("Unesite naziv korisnika")},
        {ui->Edit3, QStringLiteral("Unesite ulicu i broj")},
        {ui->Edit4, QStringLiteral("Unesite poštanski broj")},
        {ui->Edit5, QStringLiteral("Unesite grad")},
        {ui->Edit6, QStringLiteral("Unesite telefon korisnika")},
        {ui->Edit7, QStringLiteral("Unesite email korisnika")},
        {ui->Edit8, QStringLiteral("Unesite PIB korisnika")},
        {ui->Edit13, QStringLiteral("Unesite JID korisnika")},
        {ui->Edit9, QStringLiteral("Unesite matični broj korisnika")},
        {ui->Edit11, QStringLiteral("Unesite ime vlasnika")},
    };
    for (const auto &[edit, message] : required) {
        if (edit->text().isEmpty()) {
            MessageBoxes::inform(this, box::kRequiredField, message);
            edit->setFocus();
            return false;
        }
    }
    return true;
}

void TFFirma::OPCIJA54Click() {
    if (requireFilled())
        PROC_FIRMA_UNOS();
}

vela::company::CompanyRecord TFFirma::typedRecord() const {
    vela::company::CompanyRecord r;
    r.naziv = ui->Edit2->text();
    r.adresa = ui->Edit3->text();
    r.pbroj = ui->Edit4->text();
    r.grad = ui->Edit5->text();
    r.telefon = ui->Edit6->text();
    r.email = ui->Edit7->text();
    r.pib = ui->Edit8->text();
    r.jid = ui->Edit13->text();
    r.matbroj = ui->Edit9->text();
    r.sifdel = ui->Edit10->text();
    r.vlasnik = ui->Edit11->text();
    return r;
}

void TFFirma::PROC_FIRMA_UNOS() {
    const std::optional<int> station = vela::company::parseStation(ui->ComboBox1->currentText());
    if (!station) {
        MessageBoxes::tell(this, box::kInvalidStation, QStringLiteral("Unesite broj stanice (1 - 10)"),
                           MessageBox::Icon::Warning);
        ui->ComboBox1->setFocus();
        return;
    }
    // Looked up before the write block: when the server is gone, nothing is written.
    const bool exists = m_store.stationExists(*station);
    if (!m_store.save(typedRecord(), *station, !exists))
        MessageBoxes::inform(this, box::kDatabaseChange, kChangeFailed);
    openAccounts();
}

// --- Field navigation -------------------------------------------------------------------------

bool TFFirma::navigate(int key, QLineEdit *up, QLineEdit *down, QLineEdit *enter) {
    QLineEdit *target = nullptr;
    if (key == Qt::Key_Up)
        target = up;
    else if (key == Qt::Key_Down)
        target = down;
    else if (isEnter(key))
        target = enter;
    if (!target)
        return false;
    target->setFocus();
    target->selectAll();
    return true;
}

bool TFFirma::Edit2KeyDown(int key) {
    return navigate(key, nullptr, ui->Edit3, ui->Edit3);
}
bool TFFirma::Edit3KeyDown(int key) {
    return navigate(key, ui->Edit2, ui->Edit4, ui->Edit4);
}
bool TFFirma::Edit4KeyDown(int key) {
    return navigate(key, ui->Edit3, ui->Edit5, ui->Edit5);
}
bool TFFirma::Edit5KeyDown(int key) {
    return navigate(key, ui->Edit4, ui->Edit6, ui->Edit6);
}
bool TFFirma::Edit6KeyDown(int key) {
    return navigate(key, ui->Edit5, ui->Edit7, ui->Edit7);
}
bool TFFirma::Edit7KeyDown(int key) {
    return navigate(key, ui->Edit6, ui->Edit8, ui->Edit8);
}
bool TFFirma::Edit8KeyDown(int key) {
    return navigate(key, ui->Edit7, ui->Edit9, ui->Edit9);
}
bool TFFirma::Edit9KeyDown(int key) {
    return navigate(key, ui->Edit8, ui->Edit13, ui->Edit13);
}
bool TFFirma::Edit13KeyDown(int key) {
    return navigate(key, ui->Edit9, ui->Edit10, ui->Edit10);
}
// Up skips the JID box; Enter in the last box goes back up.
bool TFFirma::Edit10KeyDown(int key) {
    return navigate(key, ui->Edit9, ui->Edit11, ui->Edit11);
}
bool TFFirma::Edit11KeyDown(int key) {
    return navigate(key, ui->Edit10, nullptr, ui->Edit10);
}

// --- Quit -------------------------------------------------------------------------------------

QStringList TFFirma::leftoverFiles() {
    return {
        QStringLiteral("c:\\Castell\\Python\\Py_Prodati_Artikli.py"),
        QStringLiteral("c:\\Castell\\Python\\Py_Sifarnik_Artikli.py"),
        QStringLiteral("c:\\Castell\\Python\\Py_Lager.py"),
        QStringLiteral("c:\\Castell\\Python\\Py_Predlog_Primedba.py"),
        QStringLiteral("c:\\Castell\\Python\\prodati_artikli.csv"),
    };
}

void TFFirma::OPCIJA21Click() {
    for (const QString &file : leftoverFiles()) {
        const QString path = m_platform.nativePath(file);
        if (!path.isEmpty())
            QFile::remove(path);
    }
    reject();
}

// --- Bank accounts ----------------------------------------------------------------------------

void TFFirma::openAccounts() {
    const QList<vela::company::BankAccount> accounts = m_store.accounts();
    m_accounts->removeRows(0, m_accounts->rowCount());
    const QColor maroon(128, 0, 0);
    for (const vela::company::BankAccount &a : accounts) {
        auto *number = new QStandardItem(a.tekuciRacun);
        number->setData(a.rbr, Qt::UserRole);
        number->setForeground(maroon);
        m_accounts->appendRow({number, new QStandardItem(a.banka)});
    }
    if (m_accounts->rowCount() > 0)
        ui->DBGrid4->setCurrentIndex(m_accounts->index(0, 0));
}

void TFFirma::resetAccountBoxes() {
    ui->Edit23->clear();
    ui->Edit24->clear();
    ui->Edit23->setFocus();
}

void TFFirma::OPCIJA55Click() {
    if (!m_store.addAccount(ui->Edit24->text(), ui->Edit23->text()))
        MessageBoxes::inform(this, box::kDatabaseChange, kChangeFailed);
    openAccounts();
    resetAccountBoxes();
}

bool TFFirma::Edit24KeyPress(int key) {
    if (!isEnter(key))
        return false;
    OPCIJA55Click();
    return true;
}

void TFFirma::OPCIJA53Click() {
    ui->Edit23->clear();
    ui->Edit24->clear();
}

void TFFirma::OPCIJA51Click() {
    if (!MessageBoxes::confirm(this, box::kConfirmDeleteAccount,
                               QStringLiteral("Da li zelite da obrisete tekuci racun ?")))
        return;
    const QModelIndex current = ui->DBGrid4->currentIndex();
    // With no account listed there is nothing to delete, and nothing to report.
    if (current.isValid()) {
        const int rbr = m_accounts->index(current.row(), 0).data(Qt::UserRole).toInt();
        if (!m_store.deleteAccount(rbr))
            MessageBoxes::inform(this, box::kDatabaseChange, kChangeFailed);
    }
    openAccounts();
    resetAccountBoxes();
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
    if (!m_store.switchVat(*status)) {
        MessageBoxes::inform(this, box::kDatabaseChange, kChangeFailed);
        return;
    }
    ui->Label3->setText(*status == VatStatus::InSystem ? kJeste : kNije);
    openAccounts();
}
