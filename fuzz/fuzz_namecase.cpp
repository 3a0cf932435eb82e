// ResolveNameCase on any path below a real folder that holds names differing only in case,
// nested folders and a link. The result only ever changes the case of letters (and drops empty
// segments), and whenever the text names a file the result names that same file.
#include "common/PathMapper.h"
#include "common/TextHelpers.h"
#include "fuzz/FuzzSupport.h"

#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace tess;

namespace
{

const std::string& Root()
{
    static const std::string root = [] {
        const std::string r = fuzz::ScratchFolder::Path();
        for (const char* folder : {"/Dir", "/Dir/Sub", "/Dir/sub2", "/twin", "/TWIN", "/Only"})
        {
            ::mkdir((r + folder).c_str(), 0700);
        }
        for (const char* file : {"/Dir/Sub/File.TXT", "/Only/x.Bmp", "/Only/X.BMP"})
        {
            fuzz::WriteFile(r + file, reinterpret_cast<const uint8_t*>("x"), 1);
        }
        if (::symlink("Dir", (r + "/Link").c_str()) != 0)
        {
            fuzz::Fail("symlink");
        }
        return r;
    }();
    return root;
}

char Fold(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The path with empty segments and a trailing "/" dropped, letters folded.
std::string Canonical(const std::string& path)
{
    std::string out;
    for (size_t i = 0; i < path.size(); ++i)
    {
        if (path[i] == '/' && (out.ends_with('/') || i + 1 == path.size()))
        {
            continue;
        }
        out += Fold(path[i]);
    }
    while (out.size() > 1 && out.back() == '/')
    {
        out.pop_back();
    }
    return out.empty() ? "/" : out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1024)
    {
        return 0;
    }
    const std::string& root = Root();
    const std::u16string text =
        FromUtf8(root + "/" + std::string(reinterpret_cast<const char*>(data), size));
    const std::u16string resolved = ResolveNameCase(text);
    const std::string before = ToUtf8(text), after = ToUtf8(resolved);

    fuzz::Check(!after.empty() && after[0] == '/', "resolved path not absolute");
    fuzz::Check(Canonical(after) == Canonical(before), "resolving changed more than the case of letters");

    struct stat asWritten = {}, asResolved = {};
    if (before.find('\0') == std::string::npos && ::stat(before.c_str(), &asWritten) == 0)
    {
        fuzz::Check(::stat(after.c_str(), &asResolved) == 0 && asResolved.st_ino == asWritten.st_ino &&
                        asResolved.st_dev == asWritten.st_dev,
                    "a path that names a file resolved to another");
    }
    return 0;
}
