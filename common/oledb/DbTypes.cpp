#include "common/oledb/DbTypes.h"

#include <sql.h>
#include <sqlext.h>

namespace tess::oledb
{

uint16_t DbTypeForSqlType(int16_t sqlType, bool isUnsigned)
{
    switch (sqlType)
    {
    case SQL_BIT:
        return DBTYPE_BOOL;
    // The declared width bounds nothing (SQLite keeps 64-bit values in an `integer` column and
    // declares it SQL_INTEGER), and every integer type has the same text: the widest of the
    // column's signedness gives each value the driver can return as itself.
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT:
        return isUnsigned ? DBTYPE_UI8 : DBTYPE_I8;
    case SQL_REAL:
        return DBTYPE_R4;
    case SQL_FLOAT:
    case SQL_DOUBLE:
        return DBTYPE_R8;
    case SQL_NUMERIC:
    case SQL_DECIMAL:
        return DBTYPE_NUMERIC;
    case SQL_DATE:
    case SQL_TYPE_DATE:
        return DBTYPE_DBDATE;
    case SQL_TIME:
    case SQL_TYPE_TIME:
        return DBTYPE_DBTIME;
    case -154: // SQL Server time(n) through its ODBC drivers: fractions of a second
        return DBTYPE_DBTIME2;
    case -155: // SQL Server datetimeoffset
        return DBTYPE_DBTIMESTAMPOFFSET;
    case SQL_TIMESTAMP:
    case SQL_TYPE_TIMESTAMP:
        return DBTYPE_DBTIMESTAMP;
    case SQL_GUID:
        return DBTYPE_GUID;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
        return DBTYPE_BYTES;
    default: // every text type, and anything else, as UTF-16 text
        return DBTYPE_WSTR;
    }
}

} // namespace tess::oledb
