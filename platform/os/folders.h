// Folders of the system and of the user, as far as the program's saving
// needs them: which folder may be written, which folder holds installed
// programs, and where the user keeps downloads.
#pragma once

#include "base/text.h"

namespace qm {

// True when a new file can be made in `folder` now. Tried rather than
// guessed from permission bits: a read-only mount, an access list or a
// security module decides as it would for the real file. The try leaves
// nothing behind.
bool CanCreateFilesIn(const Text& folder);

// True for a folder of installed software, where the package manager keeps
// its files: /usr and below, /bin and /sbin (symbolic links followed); on
// Windows the program files and Windows folders and below, and the user's
// own program files (%LOCALAPPDATA%\Programs, where the installer puts the
// program for its user, who may write there). Downloads never go
// there, not even for a user who may write there: a downloaded file named
// after a system program would replace it.
bool IsSystemProgramFolder(const Text& folder);

// The user's download folder, without a trailing separator, made when
// missing: on Linux the XDG download folder of user-dirs.dirs, else
// ~/Downloads; on Windows the Downloads known folder. Empty when there is
// none, it cannot be made, or code page 936 cannot name it.
Text UserDownloadFolder();

}  // namespace qm
