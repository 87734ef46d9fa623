/*
 * Puts a thin layer between SQLite and its default VFS. Open builds a wrapper in front of each
 * real file, and calls on it are forwarded to that file. Reads, writes and syncs first ask the
 * current FaultVfs, whose counters decide whether the call fails before it reaches the real file.
 * The counters belong to the instance, so all open files share one sequence per kind of operation.
 */
#include "support/FaultVfs.h"

#include <cstring>
#include <stdexcept>

FaultVfs* FaultVfs::s_current = nullptr;

namespace {

// Our file, followed in memory by the real one.
struct FaultFile {
    // Must stay the first member: SQLite holds a sqlite3_file* that the functions below cast back
    // to FaultFile*.
    sqlite3_file base;
    // Points into the same allocation, just past this struct, so it is never freed on its own.
    sqlite3_file* real;
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->real; }

int Fault(FaultVfs::Op op)
{
    // With no living instance the answer is 0 and the operation simply runs.
    FaultVfs* vfs = FaultVfs::Current();
    return vfs ? vfs->Fault(op) : 0;
}

int Close(sqlite3_file* f)
{
    sqlite3_file* r = Real(f);
    // The real file has no methods when its open failed early, and then there is nothing to close.
    const int rc = r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
    f->pMethods = nullptr;
    return rc;
}
int Read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off)
{
    if (const int rc = Fault(FaultVfs::Op::Read)) return rc;
    return Real(f)->pMethods->xRead(Real(f), buf, n, off);
}
int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off)
{
    // Asked before forwarding, so a failed write leaves the real file's contents unchanged.
    if (const int rc = Fault(FaultVfs::Op::Write)) return rc;
    return Real(f)->pMethods->xWrite(Real(f), buf, n, off);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) { return Real(f)->pMethods->xTruncate(Real(f), size); }
int Sync(sqlite3_file* f, int flags)
{
    if (const int rc = Fault(FaultVfs::Op::Sync)) return rc;
    return Real(f)->pMethods->xSync(Real(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
// The Shm functions are what version 2 of the method table adds; SQLite needs them for WAL's
// shared index.
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** p)
{
    return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, p);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) { return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags); }
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int deleteFlag) { return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag); }
// No memory mapping (the engine's default here), so xFetch/xUnfetch are
// not offered and every page goes through Read.

const sqlite3_io_methods kMethods = {
    2, Close, Read, Write, Truncate, Sync, FileSize, Lock, Unlock, CheckReservedLock, FileControl, SectorSize,
    DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier, ShmUnmap, nullptr, nullptr,
};

sqlite3_vfs* RealVfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags)
{
    auto* file = reinterpret_cast<FaultFile*>(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    // Cleared first so that pMethods reads as null below if the real xOpen fails without setting
    // it.
    std::memset(file->real, 0, static_cast<size_t>(RealVfs(vfs)->szOsFile));
    const int rc = RealVfs(vfs)->xOpen(RealVfs(vfs), name, file->real, flags, outFlags);
    // SQLite calls xClose whenever pMethods is set, even after a failed open, so the wrapper
    // mirrors the real file's state.
    f->pMethods = file->real->pMethods ? &kMethods : nullptr;
    return rc;
}
int Delete(sqlite3_vfs* vfs, const char* name, int syncDir) { return RealVfs(vfs)->xDelete(RealVfs(vfs), name, syncDir); }
int Access(sqlite3_vfs* vfs, const char* name, int flags, int* out) { return RealVfs(vfs)->xAccess(RealVfs(vfs), name, flags, out); }
int FullPathname(sqlite3_vfs* vfs, const char* name, int n, char* out)
{
    return RealVfs(vfs)->xFullPathname(RealVfs(vfs), name, n, out);
}
void* DlOpen(sqlite3_vfs* vfs, const char* name) { return RealVfs(vfs)->xDlOpen(RealVfs(vfs), name); }
void DlError(sqlite3_vfs* vfs, int n, char* out) { RealVfs(vfs)->xDlError(RealVfs(vfs), n, out); }
void (*DlSym(sqlite3_vfs* vfs, void* h, const char* sym))(void) { return RealVfs(vfs)->xDlSym(RealVfs(vfs), h, sym); }
void DlClose(sqlite3_vfs* vfs, void* h) { RealVfs(vfs)->xDlClose(RealVfs(vfs), h); }
int Randomness(sqlite3_vfs* vfs, int n, char* out) { return RealVfs(vfs)->xRandomness(RealVfs(vfs), n, out); }
int Sleep(sqlite3_vfs* vfs, int us) { return RealVfs(vfs)->xSleep(RealVfs(vfs), us); }
int CurrentTime(sqlite3_vfs* vfs, double* t) { return RealVfs(vfs)->xCurrentTime(RealVfs(vfs), t); }
int GetLastError(sqlite3_vfs* vfs, int n, char* out) { return RealVfs(vfs)->xGetLastError(RealVfs(vfs), n, out); }
int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* t) { return RealVfs(vfs)->xCurrentTimeInt64(RealVfs(vfs), t); }

}  // namespace

FaultVfs::FaultVfs()
{
    if (s_current) throw std::logic_error("one FaultVfs at a time");
    sqlite3_initialize();
    // Must come before registration, or the lookup for the default could return this VFS and
    // forward to itself.
    m_real = sqlite3_vfs_find(nullptr);
    if (!m_real) throw std::runtime_error("no default VFS");
    m_vfs.iVersion = 2;
    // SQLite allocates this many bytes per file, so it must hold both parts: a 16-byte wrapper and
    // a 120-byte real file need 136.
    m_vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + m_real->szOsFile;
    m_vfs.mxPathname = m_real->mxPathname;
    m_vfs.zName = "jetdb-faults";
    m_vfs.pAppData = m_real;
    m_vfs.xOpen = Open;
    m_vfs.xDelete = Delete;
    m_vfs.xAccess = Access;
    m_vfs.xFullPathname = FullPathname;
    m_vfs.xDlOpen = DlOpen;
    m_vfs.xDlError = DlError;
    m_vfs.xDlSym = DlSym;
    m_vfs.xDlClose = DlClose;
    m_vfs.xRandomness = Randomness;
    m_vfs.xSleep = Sleep;
    m_vfs.xCurrentTime = CurrentTime;
    m_vfs.xGetLastError = GetLastError;
    m_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    s_current = this;
    if (sqlite3_vfs_register(&m_vfs, 1) != SQLITE_OK) {
        // The destructor does not run when a constructor throws, so the slot is released here for
        // a later instance.
        s_current = nullptr;
        throw std::runtime_error("cannot register the VFS");
    }
}

FaultVfs::~FaultVfs()
{
    // Connections opened through this VFS must be closed by now, since they keep a pointer to
    // m_vfs.
    sqlite3_vfs_unregister(&m_vfs);
    sqlite3_vfs_register(m_real, 1);
    s_current = nullptr;
}

void FaultVfs::Count()
{
    // Resets the arming and the per-operation counts, but m_faults keeps its total across armings.
    m_nth = 0;
    m_fullFrom = 0;
    for (int& s : m_seen) s = 0;
}

void FaultVfs::FailNth(Op op, int n)
{
    // Has to run before the new values are set, because it clears m_nth.
    Count();
    m_op = op;
    m_nth = n;
}

void FaultVfs::DiskFull(int nth)
{
    Count();
    m_fullFrom = nth;
}

void FaultVfs::Heal()
{
    // m_seen is left alone, so Seen still covers everything since the last arming.
    m_nth = 0;
    m_fullFrom = 0;
}

int FaultVfs::Seen(Op op) const { return m_seen[static_cast<int>(op)]; }

int FaultVfs::Fault(Op op)
{
    // Counted before the decision, so failed operations are included and the first one is number
    // 1.
    const int seen = ++m_seen[static_cast<int>(op)];
    // After DiskFull(3), writes 1 and 2 pass, while 3, 4 and later ones fail until healed or
    // rearmed.
    if (m_fullFrom > 0 && op == Op::Write && seen >= m_fullFrom) {
        ++m_faults;
        return SQLITE_FULL;
    }
    // After FailNth(Op::Sync, 2), the first sync passes and the second fails, however many writes
    // come between.
    if (m_nth == 0 || op != m_op || seen != m_nth) return 0;
    m_nth = 0;
    ++m_faults;
    switch (op) {
    case Op::Write: return SQLITE_IOERR_WRITE;
    case Op::Sync: return SQLITE_IOERR_FSYNC;
    case Op::Read: return SQLITE_IOERR_READ;
    }
    return SQLITE_IOERR;
}
