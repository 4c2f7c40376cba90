#pragma once

#include "company/CompanyStore.h"

#include <QDialog>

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
// Created once and kept; every opening shows the boxes as they were left.
class TFFirma : public QDialog {
    Q_OBJECT

public:
    TFFirma(vela::Database &db, vela::Platform &platform, QWidget *parent = nullptr);
    ~TFFirma() override;

    static inline const QString kChangeFailed =
        QStringLiteral("Promena u bazi nije izvršena. Pozovite tehničku podršku");

    // Handlers. Errors of reads raise vela::Error; the button connections show them in the
    // default error box.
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

    // The five leftover files the quit removes, in the system's own path form.
    static QStringList leftoverFiles();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    bool requireFilled();
    vela::company::CompanyRecord typedRecord() const;
    void showVat(std::optional<vela::company::VatStatus> status);
    void openAccounts();
    void fitAccountRows();
    void resetAccountBoxes();
    void onClick(QAbstractButton *button, void (TFFirma::*handler)());

    Ui::TFFirma *ui;
    vela::Platform &m_platform;
    vela::company::CompanyStore m_store;
    QStandardItemModel *m_accounts;
};
