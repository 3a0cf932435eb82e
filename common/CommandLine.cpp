#include "common/CommandLine.h"

#include <array>
#include <utility>

namespace tess
{

namespace
{

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

} // namespace

std::vector<std::u16string> SplitCommandLine(std::u16string_view line)
{
    std::vector<std::u16string> argv;
    if (line.empty()) {
        return argv;
    }
    size_t pos = 0;
    std::u16string program;
    if (line[0] == u'"') {
        pos = 1;
        while (pos < line.size() && line[pos] != u'"') {
            program += line[pos++];
        }
        if (pos < line.size()) {
            ++pos; // the closing quote
        }
    } else {
        while (pos < line.size() && !IsBlank(line[pos])) {
            program += line[pos++];
        }
    }
    argv.push_back(std::move(program));

    for (;;) {
        while (pos < line.size() && IsBlank(line[pos])) {
            ++pos;
        }
        if (pos >= line.size()) {
            break;
        }
        std::u16string argument;
        bool inQuotes = false;
        for (;;) {
            size_t slashes = 0;
            while (pos < line.size() && line[pos] == u'\\') {
                ++pos;
                ++slashes;
            }
            bool copy = true;
            if (pos < line.size() && line[pos] == u'"') {
                if (slashes % 2 == 0) {
                    if (inQuotes && pos + 1 < line.size() && line[pos + 1] == u'"') {
                        ++pos; // "" inside quotes: one literal quote
                    } else {
                        copy = false;
                        inQuotes = !inQuotes;
                    }
                }
                slashes /= 2;
            }
            argument.append(slashes, u'\\');
            if (pos >= line.size() || (!inQuotes && IsBlank(line[pos]))) {
                break;
            }
            if (copy) {
                argument += line[pos];
            }
            ++pos;
        }
        argv.push_back(std::move(argument));
    }
    return argv;
}

std::u16string SubstitutePlaceholders(std::u16string_view element, const CommandPlaceholders& values)
{
    const std::array<std::pair<std::u16string_view, const std::u16string*>, 4> names{{
        {u"[TERMINAL]", &values.terminal},
        {u"[PRODUCT]", &values.product},
        {u"[VERSION]", &values.version},
        {u"[USER]", &values.user},
    }};
    std::u16string result;
    size_t pos = 0;
    while (pos < element.size()) {
        bool replaced = false;
        if (element[pos] == u'[') {
            for (const auto& [name, value] : names) {
                if (element.substr(pos, name.size()) == name) {
                    result += *value;
                    pos += name.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) {
            result += element[pos++];
        }
    }
    return result;
}

std::vector<std::u16string> SubstitutePlaceholders(const std::vector<std::u16string>& argv,
                                                   const CommandPlaceholders& values)
{
    std::vector<std::u16string> result;
    result.reserve(argv.size());
    for (const std::u16string& element : argv) {
        result.push_back(SubstitutePlaceholders(element, values));
    }
    return result;
}

std::u16string QuoteArgument(std::u16string_view argument)
{
    if (!argument.empty() && argument.find_first_of(u" \t\"") == std::u16string_view::npos) {
        return std::u16string(argument);
    }
    std::u16string result(1, u'"');
    size_t slashes = 0;
    for (char16_t c : argument) {
        if (c == u'\\') {
            ++slashes;
            continue;
        }
        if (c == u'"') {
            result.append(slashes * 2 + 1, u'\\');
        } else {
            result.append(slashes, u'\\');
        }
        slashes = 0;
        result += c;
    }
    result.append(slashes * 2, u'\\');
    result += u'"';
    return result;
}

} // namespace tess
