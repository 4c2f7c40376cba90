#pragma once

#include "company/CompanySteps.h"

#include <QDialog>
#include <QPointer>

#include <functional>
#include <optional>

class QAbstractButton;
class QLineEdit;
class QStandardItemModel;

namespace Ui {
class TFFirma;
}

namespace vela {
class Database;
class Platform;
} // namespace vela

// The company-data window: the company record, the station row, bank accounts and VAT status.
// Created once and kept; every opening shows the boxes as they were left. Every read and write is a
// job whose work runs off the UI thread (company::CompanyStep), one at a time: the window starts it and
// shows its result; hiding the window cancels it and drops the result.
class TFFirma : public QDialog {
    Q_OBJECT

public:
    TFFirma(vela::Database &db, vela::Platform &platform, QWidget *parent = nullptr);
    ~TFFirma() override;

    static inline const QString kChangeFailed =
        QStringLiteral("Promena u bazi nije izvršena. Pozovite tehničku podršku");

    // Handlers. Each one that reaches the database starts a step and returns; the step's result,
    // and a read's error in the default error box, are shown when it ends.
    void FormShow();
    void OPCIJA52Click(); // load the stored record
    void OPCIJA54Click(); // check the boxes and save
    void PROC_FIRMA_UNOS();
    void OPCIJA21Click(); // quit

    // Field navigation; key is a Qt::Key. Returns true when the key moved the focus.
    bool Edit2KeyDown(int key);
    bool Edit3KeyDown(int key);
    bool Edit4KeyDown(int key);
    bool Edit5KeyDown(int key);
    bool Edit6KeyDown(int key);
    bool Edit7KeyDown(int key);
    bool Edit8KeyDown(int key);
    bool Edit9KeyDown(int key);
    bool Edit10KeyDown(int key);
    bool Edit11KeyDown(int key);
    bool Edit13KeyDown(int key);

    // Bank accounts and VAT status.
    void OPCIJA55Click();         // add the account of Edit23/Edit24
    bool Edit24KeyPress(int key); // Enter adds the account
    void OPCIJA53Click();         // empty the account boxes
    void OPCIJA51Click();         // delete the selected account
    void SpeedButton1Click();     // switch the VAT status

    // True from a step's start until its result has been shown (or dropped).
    bool stepRunning() const { return !m_step.isNull(); }

    // The five leftover files the quit removes, as Windows paths: fixed under "c:\\Castell\\Python",
    // whatever folder the main window names.
    static QStringList leftoverFiles();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    bool requireFilled();
    vela::company::CompanyRecord typedRecord() const;
    void showVat(std::optional<vela::company::VatStatus> status);
    void showAccounts(const QList<vela::company::BankAccount> &accounts);
    using Shown = std::function<void(const vela::company::StepOutcome &)>;
    // Starts step (made for this window, unstarted); shown gets its result on the UI thread, then a
    // read's error goes into the default error box.
    void startStep(vela::company::CompanyStep *step, Shown shown);
    void setStepButtonsEnabled(bool enabled);
    void stopStep();
    void fitAccountRows();
    void resetAccountBoxes();
    void onClick(QAbstractButton *button, void (TFFirma::*handler)());

    Ui::TFFirma *ui;
    vela::Platform &m_platform;
    vela::company::CompanySteps m_steps;
    QStandardItemModel *m_accounts;
    QPointer<vela::company::CompanyStep> m_step;
};
