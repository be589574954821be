// The page folders on disk: the export directory is made and opened by its
// path, as the user named it; below it every folder is entered one part at a
// time through directory descriptors, without following a symbolic link
// before its owner is known. A folder or link there that belongs to another
// user (neither the user running the tool nor root) could send the pages
// into that user's hands or, through a link, over the user's own files: it
// is not used, and the run aborts naming it and its owner. The user's own
// links (a book folder linked to another disk) are followed.
//
// Every failure aborts through Panic.
#pragma once

#include <sys/types.h>

#include <string>

namespace folvane {

// The mode every folder of the export tree is made with (less the umask):
// the export directory, when missing, and each folder below it.
inline constexpr mode_t kFolderMode = 0744;

// Opens the folder `dir` (clean and absolute, `root` itself or below it) for
// the files of one page and returns its descriptor (O_PATH; the caller closes
// it). Missing folders are made with mode 0744 on the way, `root` and its
// parents included. Because the pages are then created relative to this
// descriptor, a folder swapped for a link after the check does not move them.
// Aborts with "mkdir" and the path when a folder cannot be made or entered,
// and with the path and its owner's user id for another user's folder or link.
int OpenPageFolder(const std::string& root, const std::string& dir);

// Opens the folder that holds the file `file` (clean and absolute, below
// `root`, which exists) the same way, making nothing: a page's file name may
// climb out of its page's folder or into one below it. Aborts with "write"
// and `file` when a folder is missing or cannot be entered, and as above for
// another user's folder or link.
int OpenFileFolder(const std::string& root, const std::string& file);

// Whether a file of `owner` in the export tree may be relied on: the user
// running the tool (the effective user id) and root are.
bool IsTrustedOwner(unsigned owner);

}  // namespace folvane
