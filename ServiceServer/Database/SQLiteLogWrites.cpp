#include "ServiceServer/Database/SQLiteLogWrites.h"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

namespace tarnu {

namespace {

// The log's file format: every frame starts with a header of this size
// whose second big-endian word is the database's size in pages after the
// commit when the frame ends one, and zero otherwise.
constexpr int frameHeaderBytes = 24;
// A transaction larger than this (pages spilled before its commit) is
// handed over in pieces of about this size. The system's VFS writes less
// than 128 KiB a call (it masks larger lengths), so no piece is larger.
constexpr std::size_t mostGathered = 1 << 16;

sqlite3_vfs* systemVFS = nullptr;

struct Gathered {
    std::vector<unsigned char> bytes;
    sqlite3_int64 start = 0;
    bool commitPageNext = false;  // the last write was a commit frame's header
};

// What SQLite allocates for one open file of this VFS: the log's own state,
// then the system VFS's file. Every other file is the system's file alone,
// laid at the start.
struct LogFile {
    sqlite3_file base;
    Gathered* gathered;
};
constexpr std::size_t innerOffset = (sizeof(LogFile) + 15) / 16 * 16;

LogFile& logOf(sqlite3_file* file) { return *reinterpret_cast<LogFile*>(file); }
sqlite3_file* innerOf(sqlite3_file* file) {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + innerOffset);
}

// Hands what is gathered to the system's file. On a failure it is dropped
// as well: SQLite fails the transaction, and frames past the last commit are
// never read.
int handOver(sqlite3_file* file) {
    Gathered& gathered = *logOf(file).gathered;
    gathered.commitPageNext = false;
    if (gathered.bytes.empty()) return SQLITE_OK;
    sqlite3_file* inner = innerOf(file);
    int code = SQLITE_OK;
    for (std::size_t done = 0; done < gathered.bytes.size() && code == SQLITE_OK; done += mostGathered) {
        const std::size_t piece = std::min(mostGathered, gathered.bytes.size() - done);
        code = inner->pMethods->xWrite(inner, gathered.bytes.data() + done, static_cast<int>(piece),
                                       gathered.start + static_cast<sqlite3_int64>(done));
    }
    gathered.bytes.clear();
    return code;
}

int logClose(sqlite3_file* file) {
    const int handed = handOver(file);
    sqlite3_file* inner = innerOf(file);
    const int closed = inner->pMethods->xClose(inner);
    delete logOf(file).gathered;
    logOf(file).gathered = nullptr;
    return handed != SQLITE_OK ? handed : closed;
}

int logWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    Gathered& gathered = *logOf(file).gathered;
    if (!gathered.bytes.empty() && offset != gathered.start + static_cast<sqlite3_int64>(gathered.bytes.size())) {
        if (const int code = handOver(file); code != SQLITE_OK) return code;
    }
    const bool pageOfCommit = gathered.commitPageNext;
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (gathered.bytes.empty()) gathered.start = offset;
    try {
        gathered.bytes.insert(gathered.bytes.end(), bytes, bytes + amount);
    } catch (const std::bad_alloc&) {
        gathered.bytes.clear();
        gathered.commitPageNext = false;
        return SQLITE_IOERR_NOMEM;
    }
    // The commit's last frame is complete: it goes to the kernel now, before
    // SQLite tells anyone the transaction is there.
    if (pageOfCommit || gathered.bytes.size() >= mostGathered) return handOver(file);
    gathered.commitPageNext =
        amount == frameHeaderBytes && (bytes[4] != 0 || bytes[5] != 0 || bytes[6] != 0 || bytes[7] != 0);
    return SQLITE_OK;
}

// Everything else goes to the system's file after what is gathered.
int logRead(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
    if (const int code = handOver(file); code != SQLITE_OK) return code;
    return innerOf(file)->pMethods->xRead(innerOf(file), data, amount, offset);
}
int logTruncate(sqlite3_file* file, sqlite3_int64 size) {
    if (const int code = handOver(file); code != SQLITE_OK) return code;
    return innerOf(file)->pMethods->xTruncate(innerOf(file), size);
}
int logSync(sqlite3_file* file, int flags) {
    if (const int code = handOver(file); code != SQLITE_OK) return code;
    return innerOf(file)->pMethods->xSync(innerOf(file), flags);
}
int logFileSize(sqlite3_file* file, sqlite3_int64* size) {
    if (const int code = handOver(file); code != SQLITE_OK) return code;
    return innerOf(file)->pMethods->xFileSize(innerOf(file), size);
}
int logLock(sqlite3_file* file, int level) { return innerOf(file)->pMethods->xLock(innerOf(file), level); }
int logUnlock(sqlite3_file* file, int level) { return innerOf(file)->pMethods->xUnlock(innerOf(file), level); }
int logCheckReservedLock(sqlite3_file* file, int* out) {
    return innerOf(file)->pMethods->xCheckReservedLock(innerOf(file), out);
}
int logFileControl(sqlite3_file* file, int op, void* argument) {
    if (const int code = handOver(file); code != SQLITE_OK) return code;
    return innerOf(file)->pMethods->xFileControl(innerOf(file), op, argument);
}
int logSectorSize(sqlite3_file* file) { return innerOf(file)->pMethods->xSectorSize(innerOf(file)); }
int logDeviceCharacteristics(sqlite3_file* file) {
    return innerOf(file)->pMethods->xDeviceCharacteristics(innerOf(file));
}

// Version 1: SQLite maps no shared memory and no pages of a log file.
const sqlite3_io_methods logMethods = {
    1,
    logClose,
    logRead,
    logWrite,
    logTruncate,
    logSync,
    logFileSize,
    logLock,
    logUnlock,
    logCheckReservedLock,
    logFileControl,
    logSectorSize,
    logDeviceCharacteristics,
};

int gatheredOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    if (!(flags & SQLITE_OPEN_WAL)) return systemVFS->xOpen(systemVFS, name, file, flags, outFlags);
    LogFile& log = logOf(file);
    log.base.pMethods = nullptr;
    log.gathered = nullptr;
    sqlite3_file* inner = innerOf(file);
    inner->pMethods = nullptr;
    const int code = systemVFS->xOpen(systemVFS, name, inner, flags, outFlags);
    if (code != SQLITE_OK) {
        if (inner->pMethods) inner->pMethods->xClose(inner);
        return code;
    }
    log.gathered = new (std::nothrow) Gathered;
    if (!log.gathered) {
        inner->pMethods->xClose(inner);
        return SQLITE_NOMEM;
    }
    log.base.pMethods = &logMethods;
    return SQLITE_OK;
}

}  // namespace

const char* sqliteGatheredLogVFS() {
    static constexpr const char* name = "tarnu-gathered-log";
    static sqlite3_vfs vfs;
    static std::once_flag registered;
    std::call_once(registered, [] {
        systemVFS = sqlite3_vfs_find(nullptr);
        vfs = *systemVFS;
        vfs.pNext = nullptr;
        vfs.zName = name;
        vfs.szOsFile = static_cast<int>(innerOffset) + systemVFS->szOsFile;
        vfs.xOpen = gatheredOpen;
        sqlite3_vfs_register(&vfs, 0);
    });
    return name;
}

}  // namespace tarnu
