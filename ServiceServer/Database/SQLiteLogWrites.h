#pragma once

// SQLite writes each frame of its write-ahead log with two system calls (the
// frame's 24-byte header, then its page), so a renewal's commit of seven
// pages made fourteen writes while it held the one writer. The VFS named here
// is the system's own with one change: the log's writes that run on end to
// end are gathered and handed to the kernel in one write when the commit's
// last frame is complete (the frame whose header gives the database's size
// after the commit), or before anything else reaches the log file (a read, a
// sync, its size, a truncation, closing it, a write elsewhere in it).
//
// So a commit still returns, and other connections still see its frames, only
// once every byte of them was handed to the kernel: a kill of the process
// loses nothing committed, and a failed write fails the commit as before.

namespace tarnu {

// Registers the VFS (once, not as the default) and returns its name for
// sqlite3_open_v2.
const char* sqliteGatheredLogVFS();

}  // namespace tarnu
