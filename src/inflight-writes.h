// The page writes in flight: at most kMaxWrites at once, each in a slot of its
// own that knows the temporary file the write is filling. When the process
// ends early (the abort, or a signal such as SIGINT or SIGTERM) those temporary files
// are removed first, so that an interrupted run leaves behind only complete
// page files, old or new.
//
// The slots are process-wide. The main thread acquires a slot before it hands
// a page to a write thread; the write thread registers its temporary file in
// the slot, and releases the slot as the last step of that page's write.
#pragma once

#include <string>

namespace folvane {

// Enough writes to keep a slow disk busy while the main thread fetches; few
// enough that a stalled disk holds only this many pages in memory.
inline constexpr int kMaxWrites = 8;

// Blocks every signal whose default action ends the process (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, the core-dumping and the real-time ones;
// not SIGPIPE) in the calling thread, and so in every thread started later,
// and starts a thread that waits for them. On one it removes the temporary
// files of the writes in flight and ends the process by that same signal. A
// fault of the program itself (a SIGSEGV that is no signal sent to it) still
// ends the process at once, as the system does it. Ignores SIGXFSZ, so that
// a write beyond the file-size limit fails (EFBIG) and aborts. Also makes the
// abort remove the temporary files before it ends the process. Aborts if the
// thread cannot be started.
// REQUIRES: called once, from main, before any other thread starts.
void HandleTerminationSignals();

// Waits until a slot is free and returns its number. Main thread only.
int AcquireWriteSlot();

// Frees `slot` for the next write; the last call of a write thread.
void ReleaseWriteSlot(int slot);

// Waits until every acquired slot has been released.
void WaitForAllWrites();

// Waits until `slot` is free: the last write handed to it is done.
void WaitForWriteSlot(int slot);

// Creates a new empty temporary file in the folder `dirFd` (mode 0644 less the
// umask) whose name starts with "." and ends with ".tmp", records it in
// `slot`, and returns its descriptor and name. On failure returns -1 with
// errno set.
// REQUIRES: `slot` was acquired and holds no temporary file; `dirFd` stays
// open until the file is renamed or the process ends.
int CreateTempFile(int slot, int dirFd, std::string& name);

// As CreateTempFile, but the temporary name is a new hard link to the file
// `fromName` in the folder `fromDir`. Returns 0, or -1 with errno set (EXDEV,
// EMLINK, ...).
int LinkTempFile(int slot, int fromDir, const std::string& fromName, int dirFd, std::string& name);

// Removes the slot's temporary file, if it holds one, and forgets it.
void RemoveTempFile(int slot);

// Renames the slot's temporary file to `fileName` in the same folder,
// replacing whatever was there (a file, a symbolic link, a FIFO), and forgets
// it. Returns 0, or -1 with errno set (the temporary file then stays
// recorded).
int RenameTempFile(int slot, const std::string& fileName);

// Removes the temporary files of every slot, waiting for writes that are
// creating or renaming one at this moment. Once it has run, no write can
// create or rename a temporary file again: the process is about to end.
void RemoveTempFiles();

}  // namespace folvane
