// The texts of OLE DB values in row lines, by DBTYPE (and, for variants, by VARTYPE).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tess
{

// One value of a row as the OLE DB layer holds it: its type, status and payload.
struct OleDbValue
{
    uint16_t Type = 0;
    uint32_t Status = 0;        // DBSTATUS
    int64_t Int = 0;            // signed integers, BOOL (-1 true), ERROR, CY (scaled by 10000)
    uint64_t UInt = 0;          // unsigned integers, HCHAPTER, FILETIME (100 ns since 1601)
    double Real = 0;            // R4 (widened), R8, DATE (OLE Automation date)
    int16_t Year = 0;           // DBDATE, DBTIMESTAMP(OFFSET)
    uint16_t Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
    uint32_t Fraction = 0;      // billionths of a second
    std::u16string Text;        // WSTR, BSTR, LPWSTR, and NUMERIC/DECIMAL given as exact digits
    std::string Bytes;          // BYTES, BLOB, LPSTR, GUID (16 bytes), NUMERIC/DECIMAL/VARNUMERIC raw
    std::vector<OleDbValue> Inner; // VARIANT/PROPVARIANT: one value whose Type is a VARTYPE
};

std::u16string Int64ToString(int64_t value);
std::u16string UInt64ToString(uint64_t value);
// The text of one column value; separator is the row separator (0x05), escaped in byte values.
std::u16string OleDbValueToText(const OleDbValue& value, char separator);
// The text of a variant (Type is a VARTYPE).
std::u16string PropVariantToText(const OleDbValue& value);

} // namespace tess
