// What the tests that run a tool as a program share: temporary paths, the
// text of a file, and argument lists for posix_spawn.
#ifndef RUXO_TESTS_TOOL_RUN_H
#define RUXO_TESTS_TOOL_RUN_H

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// A path in $TMPDIR (or /tmp) of this process: PREFIX-PID-NAME.
inline std::string ToolTempPath(const char *prefix, const std::string &name)
{
    const char *dir = getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/" + prefix + "-" + std::to_string(getpid()) + "-" +
           name;
}

inline std::string ReadText(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The strings as posix_spawn takes them, null-terminated; valid while the
// strings are.
inline std::vector<char *> SpawnList(std::vector<std::string> &strings)
{
    std::vector<char *> list;
    for (std::string &s : strings)
        list.push_back(s.data());
    list.push_back(nullptr);
    return list;
}

#endif // RUXO_TESTS_TOOL_RUN_H
