/*
 * Holds the compiled-in tables behind the tools menu and the installer panel, with lookups by id.
 * A download's row may name a link to reveal; an installer link's own row then says which program
 * to start on the file that download left. The tables are constants with static storage, so the
 * spans and references handed out stay valid for the whole run.
 */
#include "ToolCatalogue.h"

namespace vela {

namespace {

constexpr ToolEntry kTools[] = {
    {ToolId::TotalCommander32, u"TotalCommander 32 bit", u"tools", u"tools\\tcmd951x32.exe",
     u"install/alati/tcmd951x32.exe", u"\r\n- Završen je download TotalCommander 951x32", std::nullopt,
     nullptr},
    {ToolId::TotalCommander64, u"TotalCommander 64 bit", u"tools", u"tools\\tcmd951x64.exe",
     u"install/alati/tcmd951x64.exe", u"\r\n- Završen je download TotalCommander 951x64", std::nullopt,
     nullptr},
    {ToolId::MariaDb32, u"MarioDB 32 bit", u"tools", u"tools\\mariadb-10.1.11-win32.msi",
     u"install/alati/mariadb-10.1.11-win32.msi", u"\r\n- Završen je download MariaDB 10.1.11 winx32",
     LinkId::MariaDb32, nullptr},
    {ToolId::MariaDb64, u"MarioDB 64 bit", u"tools", u"tools\\mariadb-10.1.11-winx64.msi",
     u"install/alati/mariadb-10.1.11-winx64.msi", u"\r\n- Završen je download MariaDB 10.1.11 winx64",
     LinkId::MariaDb64, nullptr},
    {ToolId::Python, u"Python 3.7.0", u"tools", u"tools\\python-3.7.0.exe", u"install/alati/python-3.7.0.exe",
     u"\r\n- Završen je download Python python-3.7.0", LinkId::Python, nullptr},
    {ToolId::Database, u"Database", u"Velasoftware", u"Velasoftware\\ESIR_database.sql",
     u"install/database/ESIR_database.sql", u"\r\n- Završen je download baze podataka",
     LinkId::CreateDatabase, nullptr},
    {ToolId::Tables, u"Tables", u"Velasoftware", u"Velasoftware\\ESIR_tables.sql",
     u"install/database/ESIR_tables.sql", u"\r\n- Završen je download tabela", std::nullopt, nullptr},
    {ToolId::HeidiSql, u"Heidi SQL", u"tools", u"tools\\HeidiSQL_9.3.0.4984_Setup.exe",
     u"install/alati/HeidiSQL_9.3.0.4984_Setup.exe", u"\r\n- Završen je download HeidiSQL", LinkId::HeidiSql,
     nullptr},
    {ToolId::AnyDesk, u"AnyDesk", u"tools", u"tools\\AnyDesk.exe", u"install/alati/AnyDesk.exe",
     u"\r\n- Završen je download AnyDesk", std::nullopt, nullptr},
    {ToolId::Fonts, u"Fonts", u"tools\\fonts", u"tools\\fonts\\fonts.zip", u"install/alati/fonts.zip",
     u"\r\n- Završen je download IBM Plex Mono fontova", std::nullopt, &unzip::kFonts},
};

// IMAGES and tools have to stay in this list, since the two downloads of kFoldersAndImages are
// written into them.
constexpr const char16_t *kTree[] = {u"Velasoftware", u"IMAGES", u"Castell", u"Hospita",
                                     u"Pulta",        u"tools",  u"Ledra",   u"Ledra_III",
                                     u"Fenna",        u"Python", u"WS",      u"Lumo"};

// The AnyDesk paths repeat those of the AnyDesk row in kTools; change both together.
constexpr FoldersAndImages kFoldersAndImages{kTree,
                                             u"install/alati/images.zip",
                                             u"IMAGES\\images.zip",
                                             u"install/alati/AnyDesk.exe",
                                             u"tools\\AnyDesk.exe",
                                             u"\r\n- Završen je download ikonica",
                                             &unzip::kAlati};

// The package and URL paths must equal those of the kTools row that reveals the link, or the link
// would name a file that download did not produce. An .msi is not a program and goes through
// msiexec.exe; the .exe setups leave the program null.
constexpr InstallerLink kLinks[] = {
    {LinkId::MariaDb32, u"Install MariaDB 32 bit", u"msiexec.exe", u"tools\\mariadb-10.1.11-win32.msi",
     u"install/alati/mariadb-10.1.11-win32.msi"},
    {LinkId::MariaDb64, u"Install MariaDB 64 bit", u"msiexec.exe", u"tools\\mariadb-10.1.11-winx64.msi",
     u"install/alati/mariadb-10.1.11-winx64.msi"},
    {LinkId::Python, u"Install Python 32 bit", nullptr, u"tools\\python-3.7.0.exe",
     u"install/alati/python-3.7.0.exe"},
    {LinkId::HeidiSql, u"Heidi SQL", nullptr, u"tools\\HeidiSQL_9.3.0.4984_Setup.exe",
     u"install/alati/HeidiSQL_9.3.0.4984_Setup.exe"},
};

} // namespace

std::span<const ToolEntry> toolEntries() {
    return kTools;
}

const ToolEntry &toolEntry(ToolId id) {
    for (const ToolEntry &t : kTools) {
        if (t.id == id)
            return t;
    }
    // Every ToolId has a row above. An enumerator added without one would arrive here, which is
    // undefined behaviour.
    Q_UNREACHABLE();
}

const FoldersAndImages &foldersAndImages() {
    return kFoldersAndImages;
}

std::span<const InstallerLink> installerLinks() {
    return kLinks;
}

const InstallerLink &installerLink(LinkId id) {
    for (const InstallerLink &l : kLinks) {
        if (l.id == id)
            return l;
    }
    // CreateDatabase has no row in kLinks, so it must not be passed in: the search would end here,
    // which is undefined behaviour.
    Q_UNREACHABLE();
}

} // namespace vela
