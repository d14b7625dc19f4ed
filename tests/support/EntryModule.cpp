// A module with an entry like the window's, for the test of the loader: it answers with what
// it was given, so that the test sees the arguments arrive.
#include <cstring>

extern "C" __attribute__((visibility("default"))) int TestEntry(int argc, char **argv)
{
    return argc * 10 + int(std::strlen(argv[argc - 1]));
}

extern "C" __attribute__((visibility("default"))) const char TestEntryVersion[] = "7.7.7";
