// Products.ini as the operator's program edits it: the 11 keys of a product, the load, the
// whole-file save (the connections editor's writer), the offered product list (27 built-in
// products and UserProducts.ini) and the checks of the product properties form.
#pragma once

#include "interface/core/SectionListFile.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess
{

enum ProductKeyIndex : size_t
{
    PkCode,
    PkPath,
    PkAllowAccessOtherPaths,
    PkApplication1,
    PkTimeoutApplication1,
    PkParallelApplication1,
    PkIgnoreExitCodeApplication1,
    PkApplication2,
    PkTimeoutApplication2,
    PkParallelApplication2,
    PkIgnoreExitCodeApplication2,
    kProductKeyCount
};

extern const std::array<std::u16string_view, kProductKeyCount> kProductKeys;

// Sections Product_1, 2, ... up to the first without a Code.
const SectionListLayout& ProductsLayout();

inline constexpr std::u16string_view kProductsFileName = u"Products.ini";
inline constexpr std::u16string_view kUserProductsFileName = u"UserProducts.ini";

using ProductRecord = ListedSection;

// Code and path given, Allow_Access_Other_Paths "0", empty lists.
ProductRecord NewProductRecord(std::u16string_view code, std::u16string_view path);

// Missing keys load as empty texts; everything is kept as stored.
SectionListFile LoadProductsFile(std::u16string_view path);
bool SaveProductsFile(std::u16string_view path, const SectionListFile& file, std::u16string& error);

// The text a modified product stores for Allow_Access_Other_Paths: the integer value for 1 and
// 2 (a stored "2" cannot be seen or changed by the operator, so it stays), else "0".
std::u16string AllowOtherPathsAfterModify(std::u16string_view stored);

struct OfferedProduct
{
    std::u16string Code;
    std::u16string Description;
};

// The 27 built-in products, then the products of UserProducts.ini (read once) in file order.
std::vector<OfferedProduct> BuildOfferedProducts(std::u16string_view userProductsPath);
// The product box's line: the code, 2 x (5 - length) blanks, "(", description, ")".
std::u16string OfferedProductLine(const OfferedProduct& product);
// Index of the last entry whose code equals `code` exactly, -1 when none.
int PreselectedProduct(const std::vector<OfferedProduct>& offered, std::u16string_view code);

// Why the synchronisation path cannot be stored or served; nothing when it can. The path is
// mapped as the engine maps it (drives from Configurations.ini).
std::optional<std::u16string> CheckProductPath(std::u16string_view path, std::u16string_view configurationsPath);

// True when NV40's second application list does not name the import tool (the question).
bool MissesHaskwell(std::u16string_view code, std::u16string_view application2);

} // namespace tess
