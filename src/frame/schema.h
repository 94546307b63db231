// The database against the table definitions, checked when a store is opened.
#ifndef EVS_FRAME_SCHEMA_H
#define EVS_FRAME_SCHEMA_H

#include <string>

#include "evornscheduler.h"

namespace evs {

// SQLite's quick check of the whole database: 0 when it reports "ok", -1
// (after a check line and the first problem it names) otherwise.
int checkDatabaseIntact(sqlite3* pDb);

// The quick check reads the whole database, so it runs once per boot of
// the machine for each database file, not at every connection: damage comes
// with power losses and crashes of the machine, which a boot follows. The
// mark of a passed check is a file beside the database (strDbPath plus
// "-checked") holding the boot's id and the database file's identity.
bool integrityCheckDue(const std::string& strDbPath);
void markIntegrityChecked(const std::string& strDbPath);

// Compares table strTable in the database with its definition in jTableDef
// (the record store keeps one column per defined member, under its name;
// strings, objects and arrays as TEXT, integers and booleans as INTEGER).
// Columns the definition has and the database lacks are added, so a newer
// definition works on an older database; the columns the database has
// already are kept as they are. -1 after a check line when the definition
// names no such table, the table is missing, a column has another type
// than its definition, or a missing column cannot be added (the key).
int adaptTableToDefinition(sqlite3* pDb, const std::string& strTable, const Json::Value& jTableDef);

}  // namespace evs

#endif
