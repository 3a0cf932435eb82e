#include <cstdio>

int main()
{
    std::puts("TessalineEngine: every program is built; the engine's host is not part of this build yet.");
    return 0;
}
