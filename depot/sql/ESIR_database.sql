-- Database of the ESIR applications.
-- Safe to apply again: an existing database is left as it is.
CREATE DATABASE IF NOT EXISTS tavor
  CHARACTER SET utf8mb4
  COLLATE utf8mb4_general_ci;
