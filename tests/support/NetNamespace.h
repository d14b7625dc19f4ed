#pragma once

// What the system tests that make links of their own share: the links are made in a batch,
// and only inside a network namespace that holds nothing but them.

#include <cstdlib>
#include <string>
#include <vector>

#include <net/if.h>

// Runs many ip commands in one process, far faster than one process each.
inline bool IpBatch(const std::vector<std::string> &commands)
{
    std::string script = "ip -force -batch - <<'EOF'\n";
    for (const std::string &command : commands)
        script += command + '\n';
    return std::system((script + "EOF").c_str()) == 0;
}

// Only links that the tests make (named "orv...") may be in the namespace: never change a
// real machine's.
inline bool InFreshNamespace()
{
    struct if_nameindex *names = ::if_nameindex();
    if (!names)
        return false;
    bool fresh = true;
    for (const struct if_nameindex *name = names; name->if_index != 0; ++name) {
        const std::string text = name->if_name;
        fresh = fresh && (text == "lo" || text.starts_with("orv"));
    }
    ::if_freenameindex(names);
    return fresh;
}
