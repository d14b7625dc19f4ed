#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The start of a file that anyone may have written, read without risk: a regular file only (a
// FIFO or a device in its place is refused without blocking), at most `mostBytes`.
struct TFileStart
{
    QByteArray Bytes;
    bool Whole = false; // the file ends within the bytes read
};

// Nothing when the file is missing, unreadable or no regular file.
std::optional<TFileStart> ReadFileStart(const QString &path, qsizetype mostBytes);
