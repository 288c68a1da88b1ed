#pragma once
// Who may have written a file that only the guard's own elevated side writes (the handshake's
// response), in a folder where other users may create files. A file of anyone else is no answer.
//
// Windows: the owner must be BUILTIN\Administrators or LocalSystem. Only a process that holds one of
// them as an owner group in its token (an elevated administrator's process, or a service running as
// SYSTEM) can give a new file that owner, and the elevated guard creates its responses with
// Administrators as owner. A standard user's files are owned by that user.
//
// Wine records no owner: whatever a writer sets, it reports the owner of every file from the file's Unix
// owner, as the token's own user for files of the Unix user it runs as and as ANONYMOUS LOGON
// (S-1-5-7) for any other. There the token's own user stands for the elevated writer, which is what
// the Linux rule below says too.
//
// Linux (the stand-in build): the owner must be root or the reading process's own effective user; the
// files are private to their owner (0600), so only those two can have written a file that this process
// can read.
#include <string_view>

namespace platform {

// Whether the file system keeps the owner a writer gives a new file (Windows), or derives it from the
// Unix owner alone (Wine).
enum class OwnerRecords { kept, derivedFromUnixOwner };

// The verdict on a file whose owner is the SID `ownerSid` (text form, "S-1-5-32-544"), read by a process
// whose token's user is `ownUserSid`.
bool trustedOwnerSid(std::string_view ownerSid, OwnerRecords records, std::string_view ownUserSid);

// The verdict on a file whose owner is the user `ownerUid`, read by a process whose effective user is
// `ownEuid`.
bool trustedOwnerUid(unsigned ownerUid, unsigned ownEuid);

}  // namespace platform
