-- Tables of the ESIR applications in the database tavor.
-- Safe to apply again: existing tables and their rows are kept; the starting rows go in only
-- when a table is empty.
USE tavor;

-- The company record; the applications keep one row.
CREATE TABLE IF NOT EXISTS firma (
  firma_naziv            VARCHAR(50)  NOT NULL DEFAULT '',
  firma_adresa           VARCHAR(50)  NOT NULL DEFAULT '',
  firma_pbroj            VARCHAR(5)   NOT NULL DEFAULT '',
  firma_grad             VARCHAR(50)  NOT NULL DEFAULT '',
  firma_telefon          VARCHAR(50)  NOT NULL DEFAULT '',
  firma_email            VARCHAR(50)  NOT NULL DEFAULT '',
  firma_pib              VARCHAR(11)  NOT NULL DEFAULT '',
  firma_JID              VARCHAR(10)  NOT NULL DEFAULT '',
  firma_matbroj          VARCHAR(11)  NOT NULL DEFAULT '',
  firma_sifdel           VARCHAR(11)  NOT NULL DEFAULT '',
  firma_vlasnik          VARCHAR(30)  NOT NULL DEFAULT '',
  firma_sisPDV           INT          NULL DEFAULT NULL,      # 1 outside the VAT system, 2 inside
  PJ                     VARCHAR(50)  NOT NULL DEFAULT '',
  firma_fax              VARCHAR(50)  NOT NULL DEFAULT '',
  firma_email_agencija   VARCHAR(50)  NOT NULL DEFAULT '',
  firma_sediste          VARCHAR(50)  NOT NULL DEFAULT '',
  firma_odg_lice         VARCHAR(50)  NOT NULL DEFAULT '',
  firma_odg_lice_telefon VARCHAR(50)  NOT NULL DEFAULT '',
  firma_email_password   VARCHAR(200) NOT NULL DEFAULT '',
  firma_PIN_lpfr         CHAR(4)      NOT NULL DEFAULT '',
  firma_JBKJS            VARCHAR(6)   NOT NULL DEFAULT '',
  firma_vlasnikmob       VARCHAR(30)  NOT NULL DEFAULT '',
  firma_kupac_id_tip     VARCHAR(10)  NOT NULL DEFAULT '',
  firma_kupac_id         VARCHAR(30)  NOT NULL DEFAULT '',
  firma_eturista_korisnik VARCHAR(50) NOT NULL DEFAULT '',
  firma_eturista_lozinka VARCHAR(50)  NOT NULL DEFAULT '',
  firma_PIN_lpfr2        CHAR(4)      NOT NULL DEFAULT ''
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

INSERT INTO firma (firma_naziv, firma_sisPDV)
  SELECT 'Novi korisnik', 1 FROM DUAL
  WHERE NOT EXISTS (SELECT 1 FROM firma);

-- The company's bank accounts.
CREATE TABLE IF NOT EXISTS firmatekrac (
  rbr         INT         NOT NULL AUTO_INCREMENT,
  Banka       VARCHAR(50) NOT NULL DEFAULT '',
  TEKUCIRACUN VARCHAR(50) NOT NULL DEFAULT '',
  PRIMARY KEY (rbr)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

/* One row per cash-register station. A new row carries only its number; everything else
   comes from the defaults. */
CREATE TABLE IF NOT EXISTS cmd (
  id              INT          NOT NULL AUTO_INCREMENT,
  Broj_Kase       INT          NOT NULL,
  BrojCMD         INT          NOT NULL DEFAULT 0,
  BrojCMDServis   INT          NOT NULL DEFAULT 0,
  endpoint_lpfr   VARCHAR(200) NOT NULL DEFAULT 'http://127.0.0.1:7555/api/v3/',
  stampac         VARCHAR(100) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  KEY cmd_broj_kase (Broj_Kase)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Articles; PDV is the VAT rate in percent, Tarifa the tariff code.
CREATE TABLE IF NOT EXISTS artikli (
  id         INT           NOT NULL AUTO_INCREMENT,
  sifra      VARCHAR(20)   NOT NULL DEFAULT '',
  naziv      VARCHAR(100)  NOT NULL DEFAULT '',
  jm         VARCHAR(10)   NOT NULL DEFAULT 'kom',
  cena       DECIMAL(12,2) NOT NULL DEFAULT 0,
  PDV        FLOAT         NOT NULL DEFAULT 0,
  Tarifa     INT           NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY artikli_sifra (sifra)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

INSERT INTO artikli (sifra, naziv, jm, cena, PDV, Tarifa)
  SELECT * FROM (
    SELECT '1001' AS sifra, 'Espresso' AS naziv, 'kom' AS jm, 150.00 AS cena, 20 AS PDV, 3 AS Tarifa
    UNION ALL SELECT '1002', 'Čaj od nane', 'kom', 120.00, 20, 3
    UNION ALL SELECT '2001', 'Hleb "Sava"', 'kom', 65.00, 10, 2
    UNION ALL SELECT '3001', 'Kafa; mlevena 200g', 'kom', 390.00, 0, 0
  ) AS pocetni
  WHERE NOT EXISTS (SELECT 1 FROM artikli);
