// The path mapper on any Windows-form text: mapping, file-name check and containment in a real
// folder that holds a link leading out of it. The first byte picks UTF-8 or UTF-16LE input.
#include "common/PathMapper.h"
#include "common/TextHelpers.h"
#include "fuzz/FuzzSupport.h"

#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace tess;

namespace
{

struct Layout
{
    std::u16string base;    // the product folder
    std::u16string drive;   // the folder of drive D:
    std::u16string outside; // a folder a link points to
    PathMapper mapper;
};

const Layout& GetLayout()
{
    static const Layout layout = [] {
        Layout l;
        const std::string root = fuzz::ScratchFolder::Path();
        for (const char* folder : {"/base", "/base/sub", "/base/sub/deep", "/drive", "/outside"})
        {
            ::mkdir((root + folder).c_str(), 0700);
        }
        fuzz::WriteFile(root + "/base/file.txt", reinterpret_cast<const uint8_t*>("x"), 1);
        if (::symlink((root + "/outside").c_str(), (root + "/base/out").c_str()) != 0 ||
            ::symlink("sub", (root + "/base/in").c_str()) != 0)
        {
            fuzz::Fail("symlink");
        }
        l.base = FromUtf8(root + "/base");
        l.drive = FromUtf8(root + "/drive");
        l.outside = FromUtf8(root + "/outside");
        l.mapper.SetDrive(u'D', l.drive);
        l.mapper.SetDrive(u'c', l.base);
        return l;
    }();
    return layout;
}

bool IsBelow(std::u16string_view path, std::u16string_view folder)
{
    return path == folder ||
           (path.size() > folder.size() && path.substr(0, folder.size()) == folder && path[folder.size()] == u'/');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Layout& layout = GetLayout();
    if (size == 0)
    {
        return 0;
    }
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::u16string text = (data[0] & 1) != 0 ? fuzz::BytesToUnits(bytes) : FromUtf8(bytes);

    (void)IsSafeFileName(text);
    (void)NormalizePosixPath(text);
    (void)ToBackslashes(text);

    PathResult mapped = layout.mapper.MapPath(text, layout.base);
    if (!mapped)
    {
        fuzz::Check(mapped.path.empty(), "a refusal carries a path");
        return 0;
    }
    const std::u16string& p = mapped.path;
    fuzz::Check(!p.empty() && p[0] == u'/', "mapped path not absolute");
    fuzz::Check(p.find(u'\0') == std::u16string::npos, "mapped path holds NUL");
    fuzz::Check(p.size() == 1 || p.back() != u'/', "mapped path ends with /");
    fuzz::Check(p.find(u"//") == std::u16string::npos, "mapped path holds an empty segment");
    fuzz::Check(p.find(u"/./") == std::u16string::npos && p.find(u"/../") == std::u16string::npos &&
                    !p.ends_with(u"/.") && !p.ends_with(u"/.."),
                "mapped path holds a dot segment");
    fuzz::Check(IsBelow(p, layout.base) || IsBelow(p, layout.drive), "mapped path left its root");

    PathResult normal = NormalizePosixPath(p);
    fuzz::Check(normal && normal.path == p, "mapped path is not normal");

    PathResult terminal = layout.mapper.ToTerminalPath(p, layout.base);
    if (terminal)
    {
        PathResult again = layout.mapper.MapPath(terminal.path, layout.base);
        fuzz::Check(again && again.path == p, "terminal path does not map back");
    }

    PathResult real = CheckInside(p, layout.base);
    if (real)
    {
        fuzz::Check(IsBelow(real.path, layout.base), "CheckInside accepted a path outside the folder");
        fuzz::Check(!IsBelow(real.path, layout.outside), "CheckInside followed a link out");
    }
    return 0;
}
