// The text of a floating value in row lines and terminal data files: at most 9 decimals and 15
// significant digits, "." as the point whatever the locale. The engine's ODBC and OLE DB back
// ends and the data-exchange program's ODBC back end all write numbers with this one function.
#pragma once

#include <string>

namespace tess
{

// Finite values follow the rule over the whole range up to +-DBL_MAX; NaN gives "NaN" and the
// infinities "Infinity" and "-Infinity" (never the empty text of NULL).
std::u16string DoubleToValueText(double value);

} // namespace tess
