// Starting the program again in place of this process.
#pragma once

namespace krvn::shell {

// Replaces this process by `exe` with `argv` (ending in a null). Every descriptor from 3 on is
// made close-on-exec first, whoever opened it (a library among them): the new program opens
// its own sockets, log and pipes, and one it inherited would keep a peer, a lock or a pipe's
// end alive. Marked, not closed, so that a failed exec leaves this process working. Returns
// only when the exec failed, with its errno.
int exec_again(const char* exe, char* const argv[]);

}  // namespace krvn::shell
