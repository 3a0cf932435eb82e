// Runs a shell command line from a test and returns what it wrote to standard output.
#pragma once

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace tess::testing
{

inline std::string CommandOutput(const std::string& command, int* exitStatus = nullptr)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
    {
        if (exitStatus)
            *exitStatus = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    int status = pclose(pipe);
    if (exitStatus)
        *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// The output without its trailing line ends.
inline std::string CommandLine(const std::string& command)
{
    std::string out = CommandOutput(command);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

} // namespace tess::testing
