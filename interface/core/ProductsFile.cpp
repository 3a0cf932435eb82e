#include "interface/core/ProductsFile.h"

#include "common/Ini.h"
#include "common/PathMapper.h"
#include "common/TextHelpers.h"

namespace tess
{

const std::array<std::u16string_view, kProductKeyCount> kProductKeys = {
    u"Code",
    u"Path",
    u"Allow_Access_Other_Paths",
    u"Application1",
    u"Timeout_Application1",
    u"Parallel_Application1",
    u"Ignore_Exit_Code_Application1",
    u"Application2",
    u"Timeout_Application2",
    u"Parallel_Application2",
    u"Ignore_Exit_Code_Application2",
};

const SectionListLayout& ProductsLayout()
{
    static const SectionListLayout layout = [] {
        SectionListLayout l;
        l.Prefix = u"Product_";
        l.WidestMode = 0660;
        l.Keys.assign(kProductKeys.begin(), kProductKeys.end());
        l.Absent.assign(kProductKeyCount, u"");
        l.Continues = [](const IniSectionBlock& section) {
            auto code = FindEntry(section, u"Code");
            return code && !code->empty();
        };
        return l;
    }();
    return layout;
}

ProductRecord NewProductRecord(std::u16string_view code, std::u16string_view path)
{
    ProductRecord record;
    record.Values.assign(kProductKeyCount, u"");
    record.Values[PkCode] = code;
    record.Values[PkPath] = path;
    record.Values[PkAllowAccessOtherPaths] = u"0";
    return record;
}

SectionListFile LoadProductsFile(std::u16string_view path) { return ReadSectionList(path, ProductsLayout()); }

bool SaveProductsFile(std::u16string_view path, const SectionListFile& file, std::u16string& error)
{
    return WriteSectionListFile(path, file, ProductsLayout(), error);
}

std::u16string AllowOtherPathsAfterModify(std::u16string_view stored)
{
    const int32_t value = StringToInt(stored);
    return value == 1 || value == 2 ? IntToString(value) : u"0";
}

namespace
{
const OfferedProduct kBuiltInProducts[] = {
    {u"NV", u"NVX all versions"},
    {u"NL", u"NVX Light all versions"},
    {u"NVX2", u"NVX version 2.x"},
    {u"NVX3", u"NVX version 3.x"},
    {u"NV40", u"NVX version 4.0.x"},
    {u"NV41", u"NVX version 4.1.x"},
    {u"NL41", u"NVX Light version 4.1.x"},
    {u"NV42", u"NVX version 4.2.x"},
    {u"NL42", u"NVX Light version 4.2.x"},
    {u"NV43", u"NVX version 4.3.x"},
    {u"NL43", u"NVX Light version 4.3.x"},
    {u"NV44", u"NVX version 4.4.x"},
    {u"NL44", u"NVX Light version 4.4.x"},
    {u"NV45", u"NVX version 4.5.x"},
    {u"NL45", u"NVX Light version 4.5.x"},
    {u"NV50", u"NVX version 5.0.x"},
    {u"NL50", u"NVX Light version 5.0.x"},
    {u"NV51", u"NVX version 5.1.x"},
    {u"NL51", u"NVX Light version 5.1.x"},
    {u"VT", u"Vendrel Client all versions"},
    {u"VT24", u"Vendrel Client version 2.4"},
    {u"VT30", u"Vendrel Client version 3.0"},
    {u"VT35", u"Vendrel Client version 3.5"},
    {u"VT36", u"Vendrel Client version 3.6"},
    {u"VT40", u"Vendrel Client version 4.0"},
    {u"VT50", u"Vendrel Client version 5.0"},
    {u"VT60", u"Vendrel Client version 6.0"},
};
} // namespace

std::vector<OfferedProduct> BuildOfferedProducts(std::u16string_view userProductsPath)
{
    std::vector<OfferedProduct> offered(std::begin(kBuiltInProducts), std::end(kBuiltInProducts));
    // One pass: the offered list and its count always agree, even when the file changes meanwhile.
    CIni ini;
    ini.SetFileName(userProductsPath);
    for (int32_t n = 1;; ++n) {
        const std::u16string section = u"Product_" + IntToString(n);
        std::u16string code = ini.GetString(section, u"Code", u"");
        if (code.empty())
            break;
        offered.push_back({std::move(code), ini.GetString(section, u"Description", u"")});
    }
    return offered;
}

std::u16string OfferedProductLine(const OfferedProduct& product)
{
    std::u16string line = product.Code;
    if (product.Code.size() < 5)
        line.append(2 * (5 - product.Code.size()), u' ');
    return line + u"(" + product.Description + u")";
}

int PreselectedProduct(const std::vector<OfferedProduct>& offered, std::u16string_view code)
{
    int found = -1;
    for (size_t i = 0; i < offered.size(); ++i)
        if (offered[i].Code == code)
            found = static_cast<int>(i);
    return found;
}

std::optional<std::u16string> CheckProductPath(std::u16string_view path, std::u16string_view configurationsPath)
{
    if (HasUnstorableCharacter(path))
        return std::u16string(u"The path holds a character that Products.ini cannot store (a line break, a "
                              u"backspace or a NUL).");
    PathMapper mapper;
    mapper.LoadDrives(configurationsPath);
    const PathResult mapped = mapper.MapPath(path, u"/");
    if (!mapped)
        return u"The engine cannot use this path: " + mapped.error;
    return std::nullopt;
}

bool MissesHaskwell(std::u16string_view code, std::u16string_view application2)
{
    if (code != u"NV40")
        return false;
    for (size_t i = 0; i + 8 <= application2.size(); ++i) {
        bool match = true;
        for (size_t j = 0; j < 8 && match; ++j) {
            char16_t c = application2[i + j];
            if (c >= u'a' && c <= u'z')
                c = static_cast<char16_t>(c - u'a' + u'A');
            match = c == u"HASKWELL"[j];
        }
        if (match)
            return false;
    }
    return true;
}

} // namespace tess
