// The INI reader and writer on any text: whatever the file holds and whatever names and
// value the program asks for, no fault, and what is written reads back without disturbing
// the rest of the file.
//
// Input: section, key, value, another section and another key (each as FuzzedDataProvider
// strings, ended by "\" and one more byte), then the file's contents; the input's last byte
// holds flags. Unless flag bit 0 is set, the bytes 0x01, 0x02 and 0x03 in the contents stand
// for the section, the key and the other key, so that the names the program asks for are
// often the names the file holds.

#include "platform/IniFile.h"

#include <QByteArray>
#include <QString>
#include <QStringDecoder>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

void Check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "INI property broken: %s\n", what);
        std::abort();
    }
}

// Any bytes give a text: invalid UTF-8 becomes U+FFFD, and a byte order mark at the start stays
// a character, as it may be in a name or a value that the program holds.
QString TextOf(const std::string &bytes)
{
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    return decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
}

bool IsBlank(QChar c)
{
    return c == u' ' || c == u'\t';
}

QString BlanksTrimmed(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && IsBlank(text.at(begin)))
        ++begin;
    while (end > begin && IsBlank(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

// What the reader gives back for a value that was written: blanks around it do not count,
// and it ends after IniMaxValueLength characters, never inside a surrogate pair.
QString ReadBack(const QString &value)
{
    QString read = BlanksTrimmed(value);
    if (read.size() > IniMaxValueLength) {
        read.truncate(IniMaxValueLength);
        if (read.back().isHighSurrogate())
            read.chop(1);
    }
    return read;
}

bool SameName(const QString &a, const QString &b)
{
    return QString::compare(BlanksTrimmed(a), BlanksTrimmed(b), Qt::CaseInsensitive) == 0;
}

QByteArray Expanded(QByteArray contents, const std::string &section, const std::string &key,
                    const std::string &otherKey)
{
    contents.replace('\x01', QByteArray::fromStdString(section));
    contents.replace('\x02', QByteArray::fromStdString(key));
    contents.replace('\x03', QByteArray::fromStdString(otherKey));
    return contents;
}

// The result must be the original bytes with one stretch inside one line replaced (a key
// that was there) or with lines inserted and nothing removed (a key that was not).
void CheckOnlyTheChangeDiffers(const QByteArray &before, const QByteArray &after, bool replaced)
{
    const qsizetype shorter = std::min(before.size(), after.size());
    qsizetype prefix = 0;
    while (prefix < shorter && before.at(prefix) == after.at(prefix))
        ++prefix;
    qsizetype suffix = 0;
    while (suffix < shorter - prefix
           && before.at(before.size() - 1 - suffix) == after.at(after.size() - 1 - suffix))
        ++suffix;
    const QByteArray removed = before.mid(prefix, before.size() - prefix - suffix);
    const QByteArray inserted = after.mid(prefix, after.size() - prefix - suffix);
    if (replaced) {
        Check(!removed.contains('\n'), "a replaced value reached past its line");
        Check(!inserted.contains('\n'), "a replaced value added a line");
    } else {
        Check(removed.isEmpty(), "adding a key removed bytes");
        // At most: the line ending the file lacked, a blank line before a new section, the
        // section's header and the key's line.
        const qsizetype newLines = inserted.count('\n');
        Check(newLines >= 1 && newLines <= 4, "adding a key added other than its lines");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const auto flags = input.ConsumeIntegral<uint8_t>();
    const std::string sectionBytes = input.ConsumeRandomLengthString();
    const std::string keyBytes = input.ConsumeRandomLengthString();
    const std::string valueBytes = input.ConsumeRandomLengthString();
    std::string otherSectionBytes = input.ConsumeRandomLengthString();
    const std::string otherKeyBytes = input.ConsumeRandomLengthString();
    QByteArray contents = QByteArray::fromStdString(input.ConsumeRemainingBytesAsString());
    if ((flags & 1) == 0)
        contents = Expanded(contents, sectionBytes, keyBytes, otherKeyBytes);
    if (otherSectionBytes.empty())
        otherSectionBytes = sectionBytes;

    const QString section = TextOf(sectionBytes);
    const QString key = TextOf(keyBytes);
    const QString value = TextOf(valueBytes);
    const QString otherSection = TextOf(otherSectionBytes);
    const QString otherKey = TextOf(otherKeyBytes);

    const std::optional<QString> old = IniValueOf(contents, section, key);
    const std::optional<QString> otherOld = IniValueOf(contents, otherSection, otherKey);
    const std::optional<QByteArray> written = IniWithValue(contents, section, key, value);
    if (!written) {
        // Only what one line cannot hold is refused.
        const auto plain = [](const QString &text) {
            for (const QChar c : text) {
                if (c == u'\n' || c == u'\r' || c == u']' || c == u'=' || c == u';' || c == u'#'
                    || c == u'[')
                    return false;
            }
            return true;
        };
        Check(!(plain(section) && plain(key) && plain(value) && !BlanksTrimmed(section).isEmpty()
                && !BlanksTrimmed(key).isEmpty()),
              "a plain section, key and value were refused");
        return 0;
    }

    Check(IniValueOf(*written, section, key) == ReadBack(value), "the value written reads back");
    CheckOnlyTheChangeDiffers(contents, *written, old.has_value());
    if (!(SameName(section, otherSection) && SameName(key, otherKey)))
        Check(IniValueOf(*written, otherSection, otherKey) == otherOld,
              "another key reads as before");
    return 0;
}
