// Whose a destination is, and how the program works below it. A night runs
// only as the destination's owner, so that everything it makes stays that
// account's. A mode that only reads may also run as root, and so may a change
// by hand of the destination's own records (a rollback, a pin), which makes
// no folder and gives the files it makes to the owner (GiveToOwner). A destination, or its
// snapshots/, that belongs to another user or that group or others may write
// is refused: another user could put a link of their own there. Below the
// destination the program works through folder descriptors opened without
// following links. Every function returns "" or a message and never ends the
// process.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace folvane::backup {

enum class DestinationUse {
  Read,    // --verify, --changes
  Record,  // --rollback, --pin, --unpin: `current` and the history file only
  Change,  // a night
};

// Checks the folder `dest` (absolute, links resolved) and its snapshots/
// (when there) for `use` by this process's effective user. A refusal names
// the owner, and the account or the systemd unit to run as instead
// (folvane-backup@NAME.service for /var/lib/folvane-backup/NAME).
std::string CheckDestination(const std::string& dest, DestinationUse use);

// Takes the lock on the destination folder itself without waiting (flock:
// exclusive for a mode that changes it, `shared` for one that reads it): a
// lock on the folder cannot be removed from under a run as a lock file can.
// Returns the descriptor, which the steps below the destination work from, -1
// when another run holds the lock, or -2 with `error` set (also when the
// folder locked is no longer the one at the path).
int LockDestination(const std::string& dest, bool shared, std::string& error);

// "another run is backing up into "DEST" (it holds the lock on that folder)".
std::string LockHeldText(const std::string& dest);

// The systemd unit whose state folder `dest` is: "folvane-backup@NAME.service"
// for /var/lib/folvane-backup/NAME (or /var/lib/private/folvane-backup/NAME,
// where it lies in fact), else "".
std::string UnitOf(std::string_view dest);

// The permission bits of `mode` for messages: "0644".
std::string ModeText(mode_t mode);

// The user's name for messages: "backup", or "uid 61234" for one that has no
// name here (a unit's dynamic user while the unit is not running).
std::string UserName(uid_t uid);

// Gives the entry `name` of the folder `dest` (a file, or a link itself) to
// the destination's owner and group, when this process runs as root and is
// not that owner; a root-owned `current` or history file would otherwise be
// left to the owner's nights. Does nothing for anyone else.
std::string GiveToOwner(const std::string& dest, std::string_view name);

// Opens `name` in the folder `dirFd` as a folder, never following a link,
// making it first with `mode` when `create` and it is missing. Checks that it
// belongs to this process's user and that group and others cannot write it.
// Returns the descriptor, or -1 with `error` set.
int OpenOwnFolderAt(int dirFd, const std::string& path, const char* name, bool create, mode_t mode,
                    std::string& error);

}  // namespace folvane::backup
