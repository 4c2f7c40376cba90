#include "ToolCatalogue.h"

#include <cstring>

namespace vela {

namespace {

constexpr ToolEntry kTools[] = {
    {"MenuItem4", u"TotalCommander 32 bit", u"tools", u"tools\\tcmd951x32.exe",
     u"install/alati/tcmd951x32.exe", u"\r\n- Završen je download TotalCommander 951x32", nullptr, nullptr},
    {"MenuItem5", u"TotalCommander 64 bit", u"tools", u"tools\\tcmd951x64.exe",
     u"install/alati/tcmd951x64.exe", u"\r\n- Završen je download TotalCommander 951x64", nullptr, nullptr},
    {"MenuItem1", u"MarioDB 32 bit", u"tools", u"tools\\mariadb-10.1.11-win32.msi",
     u"install/alati/mariadb-10.1.11-win32.msi", u"\r\n- Završen je download MariaDB 10.1.11 winx32",
     "Label23", nullptr},
    {"MenuItem2", u"MarioDB 64 bit", u"tools", u"tools\\mariadb-10.1.11-winx64.msi",
     u"install/alati/mariadb-10.1.11-winx64.msi", u"\r\n- Završen je download MariaDB 10.1.11 winx64",
     "Label24", nullptr},
    {"MenuItem3", u"Python 3.7.0", u"tools", u"tools\\python-3.7.0.exe", u"install/alati/python-3.7.0.exe",
     u"\r\n- Završen je download Python python-3.7.0", "Label25", nullptr},
    {"MenuItem12", u"Database", u"Velasoftware", u"Velasoftware\\ESIR_database.sql",
     u"install/database/ESIR_database.sql", u"\r\n- Završen je download baze podataka", "Label26", nullptr},
    {"MenuItem13", u"Tables", u"Velasoftware", u"Velasoftware\\ESIR_tables.sql",
     u"install/database/ESIR_tables.sql", u"\r\n- Završen je download tabela", nullptr, nullptr},
    {"MenuItem10", u"Heidi SQL", u"tools", u"tools\\HeidiSQL_9.3.0.4984_Setup.exe",
     u"install/alati/HeidiSQL_9.3.0.4984_Setup.exe", u"\r\n- Završen je download HeidiSQL", "Label32",
     nullptr},
    {"MenuItem14", u"AnyDesk", u"tools", u"tools\\AnyDesk.exe", u"install/alati/AnyDesk.exe",
     u"\r\n- Završen je download AnyDesk", nullptr, nullptr},
    {"MenuItem15", u"Fonts", u"tools\\fonts", u"tools\\fonts\\fonts.zip", u"install/alati/fonts.zip",
     u"\r\n- Završen je download IBM Plex Mono fontova", nullptr, "PROC_UNZIP_FONTS"},
};

constexpr const char16_t *kTree[] = {u"Velasoftware", u"IMAGES", u"Castell", u"Hospita",
                                     u"Pulta",        u"tools",  u"Ledra",   u"Ledra_III",
                                     u"Fenna",        u"Python", u"WS",      u"Lumo"};

constexpr InstallerLink kLinks[] = {
    {"Label23", u"Install MariaDB 32 bit", u"msiexec.exe", u"tools\\mariadb-10.1.11-win32.msi"},
    {"Label24", u"Install MariaDB 64 bit", u"msiexec.exe", u"tools\\mariadb-10.1.11-winx64.msi"},
    {"Label25", u"Install Python 32 bit", nullptr, u"tools\\python-3.7.0.exe"},
    {"Label32", u"Heidi SQL", nullptr, u"tools\\HeidiSQL_9.3.0.4984_Setup.exe"},
};

} // namespace

std::span<const ToolEntry> toolEntries() {
    return kTools;
}

const ToolEntry *toolEntry(const char *menuItem) {
    for (const ToolEntry &t : kTools) {
        if (std::strcmp(t.menuItem, menuItem) == 0)
            return &t;
    }
    return nullptr;
}

std::span<const char16_t *const> installTree() {
    return kTree;
}

std::span<const InstallerLink> installerLinks() {
    return kLinks;
}

} // namespace vela
