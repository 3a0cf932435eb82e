#include "engine/host/CommandLinePaths.h"

#include "common/CommandLine.h"
#include "common/PermissionTypes.h"
#include "common/TextHelpers.h"
#include "engine/session/EndOfSession.h"
#include "platform/RootStart.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace tess
{

namespace
{

constexpr std::u16string_view kPlaceholders[] = {u"[TERMINAL]", u"[PRODUCT]", u"[VERSION]", u"[USER]"};

// A mapped path up to the folder before its first part holding a placeholder, or the path.
// Whatever a session puts in the placeholder lands somewhere below that folder.
ServedPath WithoutPlaceholders(const std::u16string& path, ServedPath::Kind kind)
{
    size_t first = std::u16string::npos;
    for (std::u16string_view name : kPlaceholders)
        first = std::min(first, path.find(name));
    if (first == std::u16string::npos)
        return {ToUtf8(path), kind};
    const size_t slash = path.rfind(u'/', first);
    return {slash == std::u16string::npos || slash == 0 ? std::string("/") : ToUtf8(path.substr(0, slash)),
            ServedPath::Kind::Tree};
}

bool NamesAPath(std::u16string_view word)
{
    if (word.empty())
        return false;
    if (word[0] == u'/' || word[0] == u'\\')
        return true;
    return word.size() >= 3 && ((word[0] >= u'A' && word[0] <= u'Z') || (word[0] >= u'a' && word[0] <= u'z')) &&
           word[1] == u':' && (word[2] == u'\\' || word[2] == u'/');
}

// A path an argument names: as the session's program sees it (relative ones from its working
// folder) and, for a drive path, as the drives map it.
void AddNamedPath(std::u16string_view text, const std::u16string& workingFolder, const PathMapper& drives,
                  std::vector<ServedPath>& paths)
{
    if (text.empty())
        return;
    if (NamesAPath(text))
    {
        if (const PathResult mapped = drives.MapPath(text, u"/"); mapped)
            paths.push_back(WithoutPlaceholders(mapped.path, ServedPath::Kind::File));
        if (text[0] == u'/')
            return;
    }
    if (workingFolder.empty())
        return;
    const std::u16string joined = (workingFolder == u"/" ? u"" : workingFolder) + u"/" + std::u16string(text);
    const auto placeholderIn = [](std::u16string_view where) {
        return std::any_of(std::begin(kPlaceholders), std::end(kPlaceholders),
                           [where](std::u16string_view name) { return where.find(name) != std::u16string_view::npos; });
    };
    // A placeholder in the first name of a relative path: what stays fixed is the working folder,
    // judged alone rather than walked whole (it may be "/").
    if (!placeholderIn(workingFolder) && placeholderIn(text.substr(0, text.find(u'/'))))
        paths.push_back({ToUtf8(workingFolder), ServedPath::Kind::File});
    else
        paths.push_back(WithoutPlaceholders(joined, ServedPath::Kind::File));
}

// The same, and for "@path" also the path after the "@": a response file (java, gcc, many
// others) whose words the program takes as its own arguments, so it is as much the program.
void AddArgumentPath(std::u16string_view text, const std::u16string& workingFolder, const PathMapper& drives,
                     std::vector<ServedPath>& paths)
{
    AddNamedPath(text, workingFolder, drives, paths);
    if (text.size() > 1 && text[0] == u'@')
        AddNamedPath(text.substr(1), workingFolder, drives, paths);
}

// A word that may be a list of paths joined by ":" ("/a:/b"): the word and each of its parts, a
// drive path ("D:\x") being one part.
void AddPathList(std::u16string_view word, const std::u16string& workingFolder, const PathMapper& drives,
                 std::vector<ServedPath>& paths)
{
    AddArgumentPath(word, workingFolder, drives, paths);
    if (word.find(u':') == std::u16string_view::npos)
        return;
    size_t start = 0;
    for (;;)
    {
        size_t colon = word.find(u':', start);
        if (colon != std::u16string_view::npos && colon - start == 1 && NamesAPath(word.substr(start)))
            colon = word.find(u':', colon + 1);
        const size_t end = colon == std::u16string_view::npos ? word.size() : colon;
        if (end > start && end - start < word.size())
            AddArgumentPath(word.substr(start, end - start), workingFolder, drives, paths);
        if (colon == std::u16string_view::npos)
            break;
        start = colon + 1;
    }
}

bool Separates(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u';' || c == u'|' || c == u'&' || c == u'<' || c == u'>' ||
           c == u'(' || c == u')' || c == u'`' || c == u'\'' || c == u'"' || c == u',';
}

// Every word of an argument that may name a path: the argument, what follows "=" ("--out=/x",
// "if=/x"), an option's glued value ("-f/x"), and each word of a shell's command text.
void AddArgumentPaths(std::u16string_view argument, const std::u16string& workingFolder, const PathMapper& drives,
                      std::vector<ServedPath>& paths)
{
    size_t start = 0;
    while (start < argument.size())
    {
        size_t end = start;
        while (end < argument.size() && !Separates(argument[end]))
            ++end;
        std::u16string_view word = argument.substr(start, end - start);
        start = end + 1;
        if (word.empty())
            continue;
        if (const size_t equals = word.find(u'='); equals != std::u16string_view::npos)
        {
            const size_t before = paths.size();
            AddPathList(word.substr(equals + 1), workingFolder, drives, paths);
            // A variable naming folders a program loads code from: all they hold is the program.
            static constexpr std::u16string_view kLoadsFrom[] = {
                u"PYTHONPATH",      u"PYTHONHOME", u"PYTHONUSERBASE", u"PERL5LIB",       u"PERLLIB",
                u"RUBYLIB",         u"GEM_PATH",   u"GEM_HOME",       u"NODE_PATH",      u"CLASSPATH",
                u"LD_LIBRARY_PATH", u"GCONV_PATH", u"HOME",           u"XDG_CONFIG_HOME"};
            if (std::find(std::begin(kLoadsFrom), std::end(kLoadsFrom), word.substr(0, equals)) !=
                std::end(kLoadsFrom))
                for (size_t k = before; k < paths.size(); ++k)
                    if (paths[k].What == ServedPath::Kind::File)
                        paths[k].What = ServedPath::Kind::Tree;
            if (word[0] == u'-')
                continue;
        }
        else if (word[0] == u'-')
        {
            if (const size_t slash = word.find_first_of(u"/\\~."); slash != std::u16string_view::npos)
                AddArgumentPath(word.substr(slash), workingFolder, drives, paths);
            continue;
        }
        AddPathList(word, workingFolder, drives, paths);
    }
}

// Each place PATH (or `searchList`, a PATH the command line sets) offers to a bare `name` up to
// the first that holds a program it may run (as posix_spawnp searches): a folder earlier in PATH
// that others may write would take the name first. The program found, or empty.
std::string SearchPath(const std::string& name, std::vector<ServedPath>& paths, const char* searchList = nullptr)
{
    const char* search = searchList != nullptr ? searchList : std::getenv("PATH");
    const std::string list = search != nullptr ? search : "/bin:/usr/bin";
    size_t start = 0;
    for (;;)
    {
        const size_t colon = list.find(':', start);
        std::string folder = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (folder.empty())
            folder = ".";
        const std::string candidate = folder + "/" + name;
        paths.push_back(WithoutPlaceholders(FromUtf8(candidate), ServedPath::Kind::File));
        // The search goes on past a file it may not run, as posix_spawnp's does.
        struct stat st{};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0)
            return candidate;
        if (colon == std::string::npos)
            return {};
        start = colon + 1;
    }
}

std::string UnresolvedCode(const std::vector<std::u16string>& argv);
std::vector<std::u16string> WithEnvSplitStrings(std::vector<std::u16string> argv, bool& unresolved);

// What a program's "#!" line has the system run with it, as root too: the interpreter and, for
// env, the program it looks up in PATH, that one's own line next, four deep at most. Read only from
// a program only root can change; any other is judged changeable anyway.
void AddInterpreterPaths(std::string program, const std::string& workingFolder, std::vector<ServedPath>& paths)
{
    for (int depth = 0; depth < 4 && !program.empty() && !OthersThanRootCanChange(program); ++depth)
    {
        const int fd = ::open(program.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return;
        char head[256];
        ssize_t got = -1;
        struct stat st{};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            got = ::read(fd, head, sizeof head);
        ::close(fd);
        if (got < 2 || head[0] != '#' || head[1] != '!')
            return;
        std::string_view line(head + 2, static_cast<size_t>(got) - 2);
        line = line.substr(0, line.find('\n'));
        const auto blank = [](char c) { return c == ' ' || c == '\t'; };
        while (!line.empty() && blank(line.front()))
            line.remove_prefix(1);
        size_t end = 0;
        while (end < line.size() && !blank(line[end]))
            ++end;
        std::string interpreter(line.substr(0, end));
        if (interpreter.empty())
            return;
        if (interpreter[0] != '/')
            interpreter = (workingFolder == "/" ? "" : workingFolder) + "/" + interpreter;
        paths.push_back({interpreter, ServedPath::Kind::File});
        // The rest of the line is one argument ("-S ..." has env split it): code or a change of
        // folder there is as unresolved as on a command line.
        std::string_view rest = line.substr(end);
        while (!rest.empty() && blank(rest.front()))
            rest.remove_prefix(1);
        while (!rest.empty() && (blank(rest.back()) || rest.back() == '\r'))
            rest.remove_suffix(1);
        if (!rest.empty())
        {
            bool unresolved = false;
            const std::vector<std::u16string> words =
                WithEnvSplitStrings({FromUtf8(interpreter), FromUtf8(std::string(rest))}, unresolved);
            if (const std::string code =
                    unresolved ? std::string("what env -S text runs") : UnresolvedCode(words);
                !code.empty())
            {
                paths.push_back({code + " (the #! line of " + program + ")", ServedPath::Kind::Unresolved});
                return;
            }
        }
        std::string next = interpreter;
        if (interpreter.ends_with("/env"))
        {
            // "#!/usr/bin/env name": the first word that is no option is searched in PATH, or in
            // the PATH the line sets ("-S PATH=/x name").
            std::optional<std::string> searchList;
            while (!rest.empty())
            {
                while (!rest.empty() && blank(rest.front()))
                    rest.remove_prefix(1);
                size_t wordEnd = 0;
                while (wordEnd < rest.size() && !blank(rest[wordEnd]))
                    ++wordEnd;
                const std::string word(rest.substr(0, wordEnd));
                rest.remove_prefix(wordEnd);
                if (word.starts_with("PATH="))
                    searchList = word.substr(5);
                if (word.empty() || word[0] == '-' || word.find('=') != std::string::npos)
                    continue;
                if (word.find('/') == std::string::npos)
                {
                    next = SearchPath(word, paths, searchList ? searchList->c_str() : nullptr);
                }
                else
                {
                    next = word;
                    paths.push_back({word, ServedPath::Kind::File});
                }
                break;
            }
        }
        program = next;
    }
}

// The name a program goes by: its last path part without a version ("python3.11" is python,
// "ksh93" is ksh).
std::u16string_view ProgramName(std::u16string_view word)
{
    const size_t slash = word.find_last_of(u"/\\");
    std::u16string_view name = slash == std::u16string_view::npos ? word : word.substr(slash + 1);
    while (!name.empty() && ((name.back() >= u'0' && name.back() <= u'9') || name.back() == u'.'))
        name.remove_suffix(1);
    return name;
}

// A program that runs its arguments as shell text: a shell ("sh -c ...", also behind env or
// nice), or one that hands them to a shell (su -c, flock -c, watch, ssh...).
bool IsShell(std::u16string_view word)
{
    static constexpr std::u16string_view kShells[] = {
        u"sh",      u"bash", u"dash",  u"ash",     u"ksh",       u"mksh",   u"pdksh", u"zsh",
        u"yash",    u"posh", u"rbash", u"busybox", u"fish",      u"csh",    u"tcsh",  u"su",
        u"runuser", u"sudo", u"doas",  u"pkexec",  u"flock",     u"script", u"watch", u"ssh",
        u"rsh",     u"sg",   u"tmux",  u"pwsh",    u"powershell"};
    const std::u16string_view name = ProgramName(word);
    return std::find(std::begin(kShells), std::end(kShells), name) != std::end(kShells);
}

// Shell text cut as the shell cuts plain text: words at blanks, and each character that ends a
// command (";", "|", "&", "(", ")", a newline) a separator of its own. Both the judgement of
// whether text is plain and the look-up of the programs it names go by this one cut.
struct ShellWord
{
    std::u16string_view Text;
    bool Separator;
};
std::vector<ShellWord> ShellWords(std::u16string_view text)
{
    constexpr std::u16string_view kBlanks = u" \t";
    constexpr std::u16string_view kSeparators = u";|&()\n";
    std::vector<ShellWord> words;
    size_t start = 0;
    while (start < text.size())
    {
        if (kSeparators.find(text[start]) != std::u16string_view::npos)
        {
            words.push_back({text.substr(start, 1), true});
            ++start;
            continue;
        }
        if (kBlanks.find(text[start]) != std::u16string_view::npos)
        {
            ++start;
            continue;
        }
        size_t end = start;
        while (end < text.size() && kBlanks.find(text[end]) == std::u16string_view::npos &&
               kSeparators.find(text[end]) == std::u16string_view::npos)
            ++end;
        words.push_back({text.substr(start, end - start), false});
        start = end;
    }
    return words;
}

// Whether a shell's text spells out every program and path it reaches, as the words the check
// judges. Any expansion (glob, variable, command, "~", braces), quoting or escape inside it, a
// change of folder, or a command that changes how later names are found, makes what it runs
// known only when it runs.
bool ShellTextIsPlain(std::u16string_view text)
{
    if (text.find_first_of(u"$`*?[]{}~\\'\"!\n\r") != std::u16string_view::npos)
        return false;
    static constexpr std::u16string_view kChangesLookup[] = {
        u"cd",      u"pushd", u"popd",   u"eval",    u"export", u"alias", u"declare", u"typeset", u"local",
        u"readonly", u"read", u"mapfile", u"readarray", u"enable", u"set",  u"shopt",   u"hash",    u"builtin"};
    bool commandStart = true;
    for (const ShellWord& shellWord : ShellWords(text))
    {
        if (shellWord.Separator)
        {
            commandStart = true;
            continue;
        }
        const std::u16string_view word = shellWord.Text;
        if (!commandStart)
            continue;
        // "NAME=value" before a command sets its environment (PATH, ENV, IFS...).
        const size_t equals = word.find(u'=');
        const bool assignment =
            equals != std::u16string_view::npos && equals > 0 &&
            std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(equals), [](char16_t n) {
                return n == u'_' || (n >= u'0' && n <= u'9') || (n >= u'A' && n <= u'Z') || (n >= u'a' && n <= u'z');
            });
        if (assignment ||
            std::find(std::begin(kChangesLookup), std::end(kChangesLookup), word) != std::end(kChangesLookup))
            return false;
        // A keyword, or a command that runs the shell's own next one ("if cd /x", "command cd /x"),
        // leaves the next word a command.
        static constexpr std::u16string_view kLeadsACommand[] = {u"if",      u"then",   u"else",  u"elif",
                                                                 u"do",      u"while",  u"until", u"time",
                                                                 u"command", u"coproc", u"-p"};
        commandStart =
            std::find(std::begin(kLeadsACommand), std::end(kLeadsACommand), word) != std::end(kLeadsACommand);
    }
    return true;
}

// Programs that run code given inline ("python3 -c", "perl -e", an awk program): the short
// options and long ones whose value is code, whether their first operand is code unless a file
// of it is given ("-f"), and the other short options that take the next word as their value.
struct CodeRunner
{
    std::u16string_view Name;
    std::u16string_view CodeLetters;
    std::u16string_view CodeOptions[2];
    bool OperandIsCode;
    std::u16string_view ValuedLetters;
};
constexpr CodeRunner kCodeRunners[] = {
    {u"python", u"cm", {}, false, u""},
    {u"pypy", u"cm", {}, false, u""},
    {u"perl", u"eE", {}, false, u""},
    {u"ruby", u"e", {}, false, u""},
    {u"node", u"ep", {u"--eval", u"--print"}, false, u""},
    {u"nodejs", u"ep", {u"--eval", u"--print"}, false, u""},
    {u"php", u"rBRE", {}, false, u""},
    {u"lua", u"e", {}, false, u""},
    {u"luajit", u"e", {}, false, u""},
    {u"expect", u"c", {}, false, u""},
    {u"Rscript", u"e", {}, false, u""},
    {u"R", u"e", {}, false, u""},
    {u"julia", u"eE", {u"--eval", u"--print"}, false, u""},
    {u"guile", u"c", {}, false, u""},
    {u"ipython", u"c", {}, false, u""},
    {u"dc", u"e", {u"--expression"}, false, u""},
    {u"emacs", u"", {u"--eval", u"--execute"}, false, u""},
    {u"vim", u"c", {u"--cmd"}, false, u""},
    {u"nvim", u"c", {u"--cmd"}, false, u""},
    {u"vi", u"c", {u"--cmd"}, false, u""},
    {u"ex", u"c", {u"--cmd"}, false, u""},
    {u"make", u"", {u"--eval"}, false, u"CfIjlloW"},
    {u"gmake", u"", {u"--eval"}, false, u"CfIjlloW"},
    {u"awk", u"e", {u"--source"}, true, u"Fv"},
    {u"gawk", u"e", {u"--source"}, true, u"Fv"},
    {u"mawk", u"", {}, true, u"Fv"},
    {u"nawk", u"", {}, true, u"Fv"},
    {u"sed", u"e", {u"--expression"}, true, u"l"},
};

// The short options of a cluster ("-ne" is n and e), up to the first that is no letter (the
// start of a glued value).
std::u16string_view OptionLetters(std::u16string_view word)
{
    if (word.size() < 2 || word[0] != u'-' || word[1] == u'-')
        return {};
    size_t end = 1;
    while (end < word.size() &&
           ((word[end] >= u'a' && word[end] <= u'z') || (word[end] >= u'A' && word[end] <= u'Z')))
        ++end;
    return word.substr(1, end - 1);
}

// Whether `given` (a word's part before any "=") is the long option `option`: GNU programs take
// any start of a long option that no other one shares ("sed --expr"), so every start counts.
bool IsLongOption(std::u16string_view given, std::u16string_view option)
{
    return given.size() > 2 && given.starts_with(u"--") && option.starts_with(given);
}

// The words of an argument as a shell's text would have them ("a;b|c" is a, b and c).
std::vector<std::u16string_view> TextWords(std::u16string_view text)
{
    std::vector<std::u16string_view> words;
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = start;
        while (end < text.size() && !Separates(text[end]))
            ++end;
        if (end > start)
            words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// A command line read as the programs on it read it: what it runs that the check cannot name
// (the first such thing, or empty), and what each argument is to the program that takes it.
// Both the judgement of a root start and the placeholders of a session go by this one reading.
struct CommandLineReading
{
    std::string Unresolved;
    std::vector<ArgumentUse> Uses;
};

// Text a shell takes that it cannot resolve, code an interpreter takes inline, commands made
// from input (xargs, a found name find runs) or run from a folder the line changes to (env -C,
// sudo -D, chroot) are unresolved. Every argument after a shell's name is shell text; the value
// of an interpreter's code option, the operand an awk or sed program is, and env -S text, are
// inline code.
CommandLineReading ReadCommandLine(const std::vector<std::u16string>& argv)
{
    CommandLineReading reading;
    reading.Uses.assign(argv.size(), ArgumentUse::Data);
    const auto unresolved = [&reading](std::string what)
    {
        if (reading.Unresolved.empty())
            reading.Unresolved = std::move(what);
    };
    // Code goes before shell text: what holds both is held to the stricter rule.
    const auto markCode = [&reading](size_t index)
    {
        if (index < reading.Uses.size())
            reading.Uses[index] = ArgumentUse::InlineCode;
    };
    bool shell = false;
    const CodeRunner* runner = nullptr;
    bool codeFileGiven = false;
    bool codeGiven = false;      // an option gave the code: the operands are files
    bool runnerValue = false;    // the next word is the value of a runner's option
    bool wrapperValue = false;   // the same for env or sudo
    bool codeNext = false;       // the next word is inline code
    std::u16string_view wrapper; // env or sudo while their options last
    bool find = false;
    bool execNext = false;
    for (size_t i = 0; i < argv.size(); ++i)
    {
        const std::u16string& argument = argv[i];
        if (shell)
        {
            if (reading.Uses[i] == ArgumentUse::Data)
                reading.Uses[i] = ArgumentUse::ShellText;
            if (!ShellTextIsPlain(argument))
                unresolved("what the shell text \"" + ToUtf8(argument) + "\" runs");
        }
        const std::vector<std::u16string_view> words = TextWords(argument);
        for (size_t w = 0; w < words.size(); ++w)
        {
            const std::u16string_view word = words[w];
            // A value glued to its option is the rest of this word; otherwise it is the next word,
            // in this argument or the next one.
            const size_t nextWordArgument = w + 1 < words.size() ? i : i + 1;
            if (codeNext)
                markCode(i);
            codeNext = false;
            const std::u16string_view letters = OptionLetters(word);
            const std::u16string_view longName =
                word.starts_with(u"--") ? word.substr(0, word.find(u'=')) : u"";
            const bool runnerValueNow = runnerValue;
            runnerValue = false;
            if (runner != nullptr)
            {
                const size_t code = letters.find_first_of(runner->CodeLetters);
                const bool longCode =
                    std::any_of(std::begin(runner->CodeOptions), std::end(runner->CodeOptions),
                                [longName](std::u16string_view option)
                                { return !option.empty() && IsLongOption(longName, option); });
                if (code != std::u16string_view::npos || longCode)
                {
                    unresolved("what the code given to " + ToUtf8(runner->Name) + " runs");
                    codeGiven = true;
                    // "-pe": what follows the code letter is more letters of code options, whose
                    // value is the next word.
                    const bool glued = longCode ? longName.size() < word.size()
                                                : code + 2 < word.size() &&
                                                      word.substr(code + 2).find_first_not_of(
                                                          runner->CodeLetters) != std::u16string_view::npos;
                    if (glued)
                        markCode(i);
                    else if (nextWordArgument == i)
                        codeNext = true;
                    else
                        markCode(nextWordArgument);
                }
                codeFileGiven =
                    codeFileGiven || letters.find(u'f') != std::u16string_view::npos || longName == u"--file";
                const size_t valued = letters.find_first_of(runner->ValuedLetters);
                runnerValue = valued != std::u16string_view::npos && valued + 2 == word.size();
                // The first operand of awk or sed is its program, unless a file or an option gave it.
                if (runner->OperandIsCode && !codeFileGiven && !codeGiven && !runnerValueNow &&
                    !word.empty() && word[0] != u'-')
                {
                    markCode(i);
                    codeGiven = true;
                }
                // make expands the values of "NAME=value" operands as its own text ("$(shell ...)").
                // Only for the placeholders: what the operator wrote there is no program to judge.
                if ((runner->Name == u"make" || runner->Name == u"gmake") && !runnerValueNow &&
                    !word.empty() && word[0] != u'-' && word.find(u'=') != std::u16string_view::npos)
                    markCode(i);
            }
            if (execNext && word.find(u"{}") != std::u16string_view::npos)
                unresolved("what find runs of the names it finds");
            execNext =
                find && (word == u"-exec" || word == u"-execdir" || word == u"-ok" || word == u"-okdir");
            if (wrapperValue)
                wrapperValue = false;
            else if (!wrapper.empty())
            {
                const bool env = wrapper == u"env";
                const std::u16string_view valued = env ? u"uCS" : u"ugpChrtTUD";
                const size_t first = letters.find_first_of(valued);
                if ((first != std::u16string_view::npos && letters[first] == (env ? u'C' : u'D')) ||
                    IsLongOption(longName, u"--chdir"))
                    unresolved("what " + ToUtf8(wrapper) + " runs from the folder it changes to");
                // env makes a command line of -S text.
                if (env && ((first != std::u16string_view::npos && letters[first] == u'S') ||
                            IsLongOption(longName, u"--split-string")))
                {
                    if (first != std::u16string_view::npos ? first + 2 < word.size()
                                                           : longName.size() < word.size())
                        markCode(i);
                    else
                        markCode(nextWordArgument);
                }
                // "-u NAME": the option's value is the next word.
                wrapperValue = first != std::u16string_view::npos && first + 2 == word.size();
                if (word.empty() ||
                    (word[0] != u'-' && (!env || word.find(u'=') == std::u16string_view::npos)))
                    wrapper = {};
            }
            const std::u16string_view name = ProgramName(word);
            shell = shell || IsShell(word);
            if (name == u"xargs" || name == u"parallel")
                unresolved("what " + ToUtf8(name) + " runs of its input");
            if (name == u"chroot")
                unresolved("what chroot runs from the root it changes to");
            if (name == u"env" || name == u"sudo")
                wrapper = name;
            find = find || name == u"find";
            if (runner == nullptr)
                for (const CodeRunner& candidate : kCodeRunners)
                    if (name == candidate.Name)
                        runner = &candidate;
        }
    }
    if (runner != nullptr && runner->OperandIsCode && !codeFileGiven)
        unresolved("what the code given to " + ToUtf8(runner->Name) + " runs");
    return reading;
}

std::string UnresolvedCode(const std::vector<std::u16string>& argv)
{
    return ReadCommandLine(argv).Unresolved;
}

// The arguments with each "env -S text" (--split-string) split into the words env makes of it.
// Text env would expand or unquote itself sets `unresolved`.
std::vector<std::u16string> WithEnvSplitStrings(std::vector<std::u16string> argv, bool& unresolved)
{
    unresolved = false;
    bool env = false;
    // Each split shortens the line, so this ends; a few splits are all env -S is ever given.
    int splits = 0;
    for (size_t i = 0; i < argv.size(); ++i)
    {
        const std::u16string word = argv[i];
        if (ProgramName(word) == u"env")
        {
            env = true;
            continue;
        }
        if (!env || word.empty() || word[0] != u'-')
        {
            env = env && word.find(u'=') != std::u16string::npos;
            continue;
        }
        std::optional<std::u16string> text;
        size_t used = 1;
        if (const size_t equals = word.find(u'=');
            IsLongOption(std::u16string_view(word).substr(0, equals), u"--split-string"))
        {
            if (equals != std::u16string::npos)
                text = word.substr(equals + 1);
            else if (i + 1 < argv.size())
                text = argv[i + 1], used = 2;
        }
        else if (const std::u16string_view letters = OptionLetters(word); !letters.empty())
        {
            const size_t s = letters.find_first_of(u"uCS");
            if (s != std::u16string_view::npos && letters[s] == u'S')
            {
                if (s + 2 < word.size())
                    text = word.substr(s + 2);
                else if (i + 1 < argv.size())
                    text = argv[i + 1], used = 2;
            }
        }
        if (!text)
            continue;
        if (++splits > 8 || text->find_first_of(u"$\\'\"#") != std::u16string::npos)
        {
            unresolved = true;
            return argv;
        }
        // env splits at blanks alone.
        std::vector<std::u16string> parts;
        for (size_t start = 0; start < text->size();)
        {
            const size_t end = std::min(text->find_first_of(u" \t\n\r\f\v", start), text->size());
            if (end > start)
                parts.push_back(text->substr(start, end - start));
            start = end + 1;
        }
        argv.erase(argv.begin() + static_cast<std::ptrdiff_t>(i),
                   argv.begin() + static_cast<std::ptrdiff_t>(i + used));
        argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(i), parts.begin(), parts.end());
        --i;
    }
    return argv;
}

// A program that runs the program its arguments name, found in PATH ("nice -n 5 name").
bool RunsTheProgramNamed(std::u16string_view word)
{
    static constexpr std::u16string_view kRunners[] = {
        u"env",     u"nice",    u"nohup",   u"timeout",  u"setsid",      u"stdbuf",  u"ionice", u"chrt",
        u"taskset", u"sudo",    u"doas",    u"time",     u"exec",        u"command", u"source", u".",
        u"setpriv", u"numactl", u"prlimit", u"unbuffer", u"systemd-run", u"flock",   u"watch",  u"busybox"};
    return std::find(std::begin(kRunners), std::end(kRunners), ProgramName(word)) != std::end(kRunners);
}

// The programs each command of plain shell text names by a bare word, found in PATH by `lookUp`
// (true when it found one): the command's first word, and after a program that runs the one
// named next, that one.
template <class LookUp> void AddShellCommandPaths(std::u16string_view text, const LookUp& lookUp)
{
    static constexpr std::u16string_view kKeywords[] = {u"if", u"then",  u"else",  u"elif",
                                                        u"do", u"while", u"until", u"!"};
    bool command = true;
    bool afterRunner = false;
    for (const ShellWord& shellWord : ShellWords(text))
    {
        if (shellWord.Separator)
        {
            command = true;
            afterRunner = false;
            continue;
        }
        const std::u16string_view word = shellWord.Text;
        if (!command || std::find(std::begin(kKeywords), std::end(kKeywords), word) != std::end(kKeywords))
            continue;
        if (word.find_first_of(u"<>") != std::u16string_view::npos)
            continue; // a redirection before the command
        // The shell's own commands that run the program or file named next.
        static constexpr std::u16string_view kBuiltins[] = {u".", u"source", u"exec", u"command", u"time"};
        if (std::find(std::begin(kBuiltins), std::end(kBuiltins), word) != std::end(kBuiltins))
            afterRunner = true;
        // Past a runner's options and their values up to the program it finds.
        else if (lookUp(word) || word.find(u'/') != std::u16string_view::npos)
            command = afterRunner = RunsTheProgramNamed(word);
        else if (RunsTheProgramNamed(word))
            afterRunner = true;
        else
            command = afterRunner;
    }
}

// The program of a configured command line as the session runs it, and every argument that
// may name a path: a script or a file the program is given is as much the program as the program.
void AddOneCommandPaths(std::u16string_view commandLine, const PathMapper& drives,
                        std::vector<ServedPath>& paths)
{
    bool splitUnresolved = false;
    const std::vector<std::u16string> argv =
        WithEnvSplitStrings(SplitCommandLine(commandLine), splitUnresolved);
    if (argv.empty())
        return;
    // What the check cannot resolve counts as changeable, so a root start takes the account.
    if (const std::string code =
            splitUnresolved ? std::string("what env -S text runs") : UnresolvedCode(argv);
        !code.empty())
        paths.push_back({code, ServedPath::Kind::Unresolved});
    const std::u16string& program = argv[0];
    const bool bare = std::none_of(program.begin(), program.end(),
                                   [](char16_t c) { return c == u'/' || c == u'\\' || c == u':'; });
    // Where the session starts it: the program's folder, or the engine's own for a bare name.
    std::u16string workingFolder;
    std::string found;
    if (bare && !program.empty())
    {
        found = SearchPath(ToUtf8(program), paths);
        char here[PATH_MAX];
        if (::getcwd(here, sizeof here) != nullptr)
            workingFolder = FromUtf8(here);
    }
    else if (const PathResult mapped = drives.MapPath(program, u"/"); mapped)
    {
        ServedPath served = WithoutPlaceholders(mapped.path, ServedPath::Kind::File);
        if (served.What == ServedPath::Kind::File)
            found = served.Path;
        paths.push_back(std::move(served));
        workingFolder = FromUtf8(FolderAbove(ToUtf8(mapped.path)));
    }
    AddInterpreterPaths(found, ToUtf8(workingFolder), paths);
    // A PATH the command line sets ("env PATH=/x name"): the bare names after it are found there.
    // A program that runs the one it is given (env, nice, sudo...) finds a bare name in PATH as
    // the session's own start does, and so does a shell for each command of its text.
    std::optional<std::string> searchList;
    bool runsNamed = RunsTheProgramNamed(program);
    bool shell = IsShell(program);
    const auto lookUp = [&](std::u16string_view word)
    {
        if (word.empty() || word[0] == u'-' || word.find_first_of(u"/\\=<>") != std::u16string_view::npos)
            return false;
        const std::string found = SearchPath(ToUtf8(word), paths, searchList ? searchList->c_str() : nullptr);
        AddInterpreterPaths(found, ToUtf8(workingFolder), paths);
        return !found.empty();
    };
    for (size_t i = 1; i < argv.size(); ++i)
    {
        const std::u16string& argument = argv[i];
        if (argument.starts_with(u"PATH="))
            searchList = ToUtf8(std::u16string_view(argument).substr(5));
        else if ((searchList || runsNamed) && lookUp(argument))
            runsNamed = RunsTheProgramNamed(argument);
        if (shell)
            AddShellCommandPaths(argument, lookUp);
        shell = shell || IsShell(argument);
        AddArgumentPaths(argument, workingFolder, drives, paths);
    }
}

} // namespace

// An Application1 or Application2 setting: the command lines a session runs one after another.
void AddCommandLinePaths(const std::u16string& setting, const PathMapper& drives, std::vector<ServedPath>& paths)
{
    for (const Application2Entry& entry : ParseApplication2List(Application2List{setting, {}, {}, {}}))
        AddOneCommandPaths(entry.Command, drives, paths);
}

std::vector<ArgumentUse> ArgumentUses(const std::vector<std::u16string>& argv)
{
    return ReadCommandLine(argv).Uses;
}

bool IsPlainShellWord(std::u16string_view text)
{
    if (!text.empty() && text[0] == u'-')
        return false;
    return std::all_of(text.begin(), text.end(),
                       [](char16_t c)
                       {
                           return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                                  (c >= u'0' && c <= u'9') || c == u'.' || c == u'_' || c == u'@' ||
                                  c == u'-';
                       });
}

// What a connection's permissions let its terminals have the engine read, write or run: the
// folders of file transfers and listings (with what is below them) and the programs it starts.
// A detail of "*" names no place to judge.
void AddPermissionPaths(const PermissionEntry& permission, const PathMapper& drives, std::vector<ServedPath>& paths)
{
    const bool folder = permission.Type >= 0 && permission.Type < kPermissionTypeCount &&
                        PermissionDetailIsFolder[static_cast<size_t>(permission.Type)] == 1;
    const bool program = permission.Type == PermissionExecute || permission.Type == PermissionShell;
    const std::u16string& detail = permission.Detail;
    if ((!folder && !program) || detail.empty() || detail == u"*")
        return;
    if (program)
    {
        if (const PathResult mapped = drives.MapPath(detail, u"/"); mapped)
        {
            paths.push_back({ToUtf8(mapped.path), ServedPath::Kind::File});
            AddInterpreterPaths(ToUtf8(mapped.path), FolderAbove(ToUtf8(mapped.path)), paths);
        }
        return;
    }
    if (detail.back() != u'*')
    {
        if (const PathResult mapped = drives.MapPath(detail, u"/"); mapped)
            paths.push_back({ToUtf8(mapped.path), ServedPath::Kind::Tree});
        return;
    }
    const std::u16string_view stem = std::u16string_view(detail).substr(0, detail.size() - 1);
    const PathResult mapped = drives.MapPath(stem, u"/");
    if (!mapped || mapped.path == u"/")
        return;
    // "folder\*" grants the folder and all below it; "folder\abc*" every folder of that
    // folder whose name begins so.
    const bool whole = stem.back() == u'\\' || stem.back() == u'/';
    paths.push_back({whole ? ToUtf8(mapped.path) : FolderAbove(ToUtf8(mapped.path)), ServedPath::Kind::Tree});
}


std::vector<ServedPath> SessionNamedPaths(const std::u16string& programFolder, const ProductLookup& product,
                                          const std::u16string& terminalFolder,
                                          const CConnectionSettings& connection, const PathMapper& drives)
{
    std::vector<ServedPath> paths;
    // Configurations.ini too: the session reads [Drives] and [Security] there again.
    for (const char16_t* name : {u"/Products.ini", u"/Connections.ini", u"/Configurations.ini"})
        paths.push_back({ToUtf8(programFolder + name), ServedPath::Kind::File});
    // The product's folder itself: who may change it may swap what it holds.
    if (!product.BaseFolder.empty())
        paths.push_back({ToUtf8(product.BaseFolder), ServedPath::Kind::File});
    if (!terminalFolder.empty())
        paths.push_back({ToUtf8(terminalFolder), ServedPath::Kind::Tree});
    for (const std::u16string* commandLine : {&product.Config.Application1, &product.Config.Application2,
                                              &connection.Application1, &connection.Application2})
        AddCommandLinePaths(*commandLine, drives, paths);
    // The programs terminals may start; the folders they are granted were judged at the start,
    // a walk of every drive being too much for each session.
    for (const PermissionEntry& permission : connection.Permissions)
        if (permission.Type == PermissionExecute || permission.Type == PermissionShell)
            AddPermissionPaths(permission, drives, paths);
    return paths;
}

std::vector<ServedPath> ReopenedSettingPaths(SettingReopen use, const std::u16string& configurationsIni,
                                             const std::u16string& redirectFile, const HttpServiceSettings& http,
                                             const std::string& serialDevice)
{
    std::vector<ServedPath> paths;
    if (use == SettingReopen::PrintDocument && !redirectFile.empty())
        paths.push_back({ToUtf8(redirectFile), ServedPath::Kind::File});
    if ((use == SettingReopen::HttpRequest || use == SettingReopen::HttpsRequest) &&
        !http.TrustedCaFile.empty())
        paths.push_back({ToUtf8(http.TrustedCaFile), ServedPath::Kind::File});
    if (use == SettingReopen::HttpsRequest && !http.CertificateFolder.empty())
        paths.push_back({ToUtf8(http.CertificateFolder), ServedPath::Kind::Tree});
    if (use == SettingReopen::SerialPort && !serialDevice.empty())
        paths.push_back({serialDevice, ServedPath::Kind::Device});
    // The file they were read from: who may change it chooses what root opens.
    if (!paths.empty() && !configurationsIni.empty())
        paths.insert(paths.begin(), {ToUtf8(configurationsIni), ServedPath::Kind::File});
    return paths;
}

std::string RootMayNotOpen(const std::vector<ServedPath>& paths)
{
    return RunsAsRoot() ? FirstServedPathOthersCanChange(paths) : std::string();
}

std::u16string RootRefusalText(const std::string& changeable)
{
    return u"Not served as root: others than root may change " + FromUtf8(changeable) + u"!";
}

} // namespace tess
