// A query's rows as text ("a|b\n" per row), or "<error>" when it fails.
#pragma once

#include "common/TextHelpers.h"
#include "common/sqlite/DataBase.h"

#include <string>

namespace tess::test
{

inline std::string QueryText(CDataBaseConnection& db, const std::u16string& sql)
{
    CDataBaseRecordset rs(db);
    if (!rs.Execute(sql, true))
        return "<" + ToUtf8(rs.GetLastError()) + ">";
    std::string out;
    while (rs.MoveNext())
        for (int c = 0; c < rs.GetColumnCount(); ++c)
            out += ToUtf8(rs.GetFieldValue(c)) + (c + 1 < rs.GetColumnCount() ? "|" : "\n");
    return out;
}

} // namespace tess::test
