// Small file-writing steps that report failure as an errno value instead of
// ending the process, for callers that must decide what a failure means (the
// nightly backup program supervises an export and must never abort itself).
// Every function returns 0 on success or the errno of the step that failed.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace folvane {

// Writes all of `data` to `fd`, going on after short writes and EINTR.
int WriteAll(int fd, std::string_view data);

// Reads `fd` to its end into `out`, going on after EINTR. More than `limit`
// bytes give EFBIG, with what was read so far in `out`.
int ReadAll(int fd, size_t limit, std::string& out);

// Whether what `fd` holds from where it is read to its end is exactly
// `bytes`, read a block at a time rather than whole beside them (a failed
// read says no). The one function here that answers yes or no.
bool HoldsExactly(int fd, std::string_view bytes);

// What OpenRegularFile gives for a file that is no regular file; FailureText
// says "not a regular file".
inline constexpr int kNotRegularFile = -1;

// Opens `path` to read it, without following a link and without blocking: a
// FIFO or a device put in a file's place would otherwise hold the reader for
// ever. Returns 0 with the descriptor in `fd`, kNotRegularFile (nothing left
// open) or the errno of the open.
int OpenRegularFile(const std::string& path, int& fd);

// Creates `dir` and every missing parent with `mode` (less the umask). An
// existing directory, or a symbolic link to one, is no failure; anything else
// in the way gives ENOTDIR.
int MakeDirs(const std::string& dir, mode_t mode);

// Replaces `path` with a file holding exactly `content` with exactly `mode`:
// a temporary file in the same folder is written, flushed to the disk and
// renamed over `path`, so that a reader sees the old file or the new one,
// never a part. On failure the temporary file is removed and `path` stays.
int ReplaceFile(const std::string& path, std::string_view content, mode_t mode);

// ReplaceFile for content too large to hold at once: `write` writes it to the
// descriptor it is given and returns 0 or an errno, which is then returned.
int ReplaceFileWith(const std::string& path, mode_t mode, const std::function<int(int)>& write);

// Flushes the folder `dir` itself, so that names made or renamed in it
// survive a crash.
int SyncDir(const std::string& dir);

}  // namespace folvane
