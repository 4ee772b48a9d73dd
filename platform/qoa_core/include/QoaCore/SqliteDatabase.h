// Process-wide SQLite start and end.
#pragma once

namespace QoaCore {

class CDom;

class CSqliteDatabase {
public:
    // Starts the SQLite library; "sqlite.config.*" numbers of the domain are
    // only recorded (the library defaults suit this stand-in).
    static bool InitializeSQLite(CDom* dom);
    static void ShutdownSQLite();
};

} // namespace QoaCore
