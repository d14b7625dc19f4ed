/*
 * Reads at most a given number of bytes from the start of a regular file and tells whether the
 * file ended within them.
 */
#include "platform/SmallFile.h"

#include "platform/UniqueFd.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::optional<TFileStart> ReadFileStart(const QString &path, qsizetype mostBytes)
{
    // With O_NONBLOCK, opening a FIFO that has no writer returns at once, and the fstat check then
    // refuses it.
    const TUniqueFd fd(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status = {};
    if (!fd.Valid() || ::fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    TFileStart start;
    // One byte more than asked tells whether the file goes on.
    start.Bytes.resize(mostBytes + 1);
    qsizetype read = 0;
    while (read < start.Bytes.size()) {
        const ssize_t count
            = ::read(fd.Get(), start.Bytes.data() + read, start.Bytes.size() - read);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return std::nullopt;
        if (count == 0)
            break;
        read += count;
    }
    // With mostBytes 4, a 5-byte file reads 5 bytes, so Whole is false and Bytes is cut to 4; a
    // 4-byte file reads 4 bytes, so Whole is true.
    start.Whole = read <= mostBytes;
    start.Bytes.truncate(std::min(read, mostBytes));
    return start;
}
