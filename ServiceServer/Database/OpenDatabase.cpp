/*
 * Picks the database by the location's prefix: either PostgreSQL scheme, in lower case, selects
 * PostgresDatabase, and other text is a SQLite path.
 */
#include "ServiceServer/Database/PostgresDatabase.h"
#include "ServiceServer/Database/SQLiteDatabase.h"

namespace tarnu {

std::shared_ptr<ServiceDatabase> ServiceDatabase::open(const std::string& location) {
    if (location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0)
        return std::make_shared<PostgresDatabase>(location);
    return std::make_shared<SQLiteDatabase>(location);
}

}  // namespace tarnu
