/*
 * Starts and stops the SQLite library through wxSQLite3; a failure at start gives false, and a
 * failure at shutdown is ignored.
 */
#include "QoaCore/SqliteDatabase.h"

#include <wx/wxsqlite3.h>

#include "QoaCore/Dom.h"

namespace QoaCore {

bool CSqliteDatabase::InitializeSQLite(CDom* /*dom*/)
{
    try {
        wxSQLite3Database::InitializeSQLite();
        return true;
    } catch (const wxSQLite3Exception&) {
        return false;
    }
}

void CSqliteDatabase::ShutdownSQLite()
{
    try {
        wxSQLite3Database::ShutdownSQLite();
    } catch (const wxSQLite3Exception&) {
    }
}

} // namespace QoaCore
