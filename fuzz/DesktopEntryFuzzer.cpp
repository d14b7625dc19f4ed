// The reader of desktop files on any bytes, as any package or user may write one: no fault,
// and what it gives is safe to show and to look up: a name without control characters, and an
// icon that is empty, a theme's name (no slash) or an absolute path.
//
// Input: the locale (a FuzzedDataProvider string, ended by "\" and one more byte), then the
// file's bytes.

#include "apps/DesktopEntries.h"

#include <QString>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "desktop entry property broken: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::string locale = input.ConsumeRandomLengthString(64);
    const std::string text = input.ConsumeRemainingBytesAsString();
    const auto entry
        = ParseDesktopEntry(QByteArrayView(text.data(), qsizetype(text.size())),
                            QString::fromUtf8(locale.data(), qsizetype(locale.size())));
    if (!entry)
        return 0;
    Check(!entry->Name.isEmpty(), "an entry without a name");
    for (const QChar c : entry->Name)
        Check(c.unicode() >= 0x20 && c.unicode() != 0x7f, "a control character in the name");
    Check(entry->Icon.isEmpty() || entry->Icon.startsWith(u'/') || !entry->Icon.contains(u'/'),
          "an icon that is a relative path");
    for (const QChar c : entry->Icon)
        Check(c.unicode() >= 0x20 && c.unicode() != 0x7f, "a control character in the icon");
    return 0;
}
