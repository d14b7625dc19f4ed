#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Pure parsing of an INI text, bytes in and values out, so that the file layer stays thin.
// Lines end in "\n" or "\r\n"; a line "[name]" opens a section; "key=value" lines hold the
// values; lines starting with ";" or "#" are comments. Blanks (spaces, tabs) around names and
// values do not count, names match without regard to case, and the first of duplicate
// sections or keys wins. Lines before the first section belong to none.

// The value of key in section (at most IniMaxValueLength characters), or nothing when the
// section or the key is missing.
std::optional<QString> IniValueOf(const QByteArray &contents, const QString &section,
                                  const QString &key);

// contents with key set to value: replaced where the key stands, else added after the last
// non-blank line of the section, else a new section at the end. Every other byte is kept.
// Nothing when the names or the value cannot be stored in one line (a line feed in the value,
// a line break in a name, a section name with "]", a key with "=" or one that would read as a
// comment or a section). Every value that IniValueOf gives can be stored: a carriage return in
// it reads back as it was.
std::optional<QByteArray> IniWithValue(const QByteArray &contents, const QString &section,
                                       const QString &key, const QString &value);

constexpr qsizetype IniMaxValueLength = 2047;

// The settings file, read once; writes change the copy in memory until UpdateFile.
class TIniFile
{
public:
    // A missing file reads as an empty one.
    explicit TIniFile(QString fileName);

    QString FileName() const;

    std::optional<QString> ReadValue(const QString &section, const QString &key) const;
    QString ReadString(const QString &section, const QString &key,
                       const QString &defaultValue) const;
    int ReadInteger(const QString &section, const QString &key, int defaultValue) const;
    bool ReadBool(const QString &section, const QString &key, bool defaultValue) const;

    // Raises std::runtime_error "Unable to write to <file name>" for what cannot be stored.
    void WriteString(const QString &section, const QString &key, const QString &value);
    void WriteInteger(const QString &section, const QString &key, int value);
    void WriteBool(const QString &section, const QString &key, bool value);

    // Replaces the file with the copy in memory, all at once or not at all; raises
    // std::runtime_error "Unable to write to <file name>" on failure. A symbolic link is
    // kept: the file it leads to is replaced.
    void UpdateFile();

private:
    [[noreturn]] void RaiseWriteError() const;

    QString Name;
    QByteArray Contents;
    // What the file held when read or last written, to skip writes that change nothing.
    QByteArray Stored;
    // The file exists but could not be read: it must never be replaced by our empty copy.
    bool Unreadable = false;
};
