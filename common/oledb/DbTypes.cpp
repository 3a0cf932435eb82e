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
    case SQL_TINYINT:
        return isUnsigned ? DBTYPE_UI1 : DBTYPE_I1;
    case SQL_SMALLINT:
        return isUnsigned ? DBTYPE_UI2 : DBTYPE_I2;
    case SQL_INTEGER:
        return isUnsigned ? DBTYPE_UI4 : DBTYPE_I4;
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
