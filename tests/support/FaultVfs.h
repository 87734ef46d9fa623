#pragma once
// A VFS over the engine's default one (unix) whose files fail on command,
// registered as the default while it lives, so every connection the layer
// opens goes through it: the Nth write, sync or read from the moment it is
// armed fails once with the engine's I/O error, or every write from the Nth
// on fails as on a full disk until it is healed. Faults are counted on every file of every
// connection (database, journal, WAL).

#include <sqlite3.h>

class FaultVfs {
public:
    enum class Op { Write, Sync, Read };

    FaultVfs();   // registers itself as the default
    ~FaultVfs();  // unregisters; the previous default is the default again
    FaultVfs(const FaultVfs&) = delete;
    FaultVfs& operator=(const FaultVfs&) = delete;

    // Counts operations from now on, failing none.
    void Count();
    // The nth operation of `op` from now on fails (1 = the next one).
    void FailNth(Op op, int n);
    // Every write from the nth from now on fails with SQLITE_FULL.
    void DiskFull(int nth = 1);
    // No more faults; counting goes on.
    void Heal();

    int Seen(Op op) const;  // operations of `op` since the last arming
    int Faults() const { return m_faults; }

    // The one living instance; the file methods find it here.
    static FaultVfs* Current() { return s_current; }
    // Whether this operation fails, and with which code (0 = it runs).
    int Fault(Op op);

private:
    sqlite3_vfs m_vfs{};
    sqlite3_vfs* m_real = nullptr;
    int m_seen[3] = {0, 0, 0};
    Op m_op = Op::Write;
    int m_nth = 0;  // 0 = none armed
    int m_fullFrom = 0;  // 0 = the disk has room
    int m_faults = 0;
    static FaultVfs* s_current;
};
