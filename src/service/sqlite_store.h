// The SQLite engine of ServiceStore: one database file in WAL mode and, beside it, a file of
// the proof nonces (the database's name with "-nonces" added), shared by every process that
// opens them (a serve and the operator's commands), each waiting up to five seconds for
// another's write. Its operations may be called from any number of threads: writes run one at
// a time on one connection, reads beside them on more, and the nonces of concurrent callers are
// committed together in one transaction of the nonce file, whose many commits so leave the
// readers of the database undisturbed. A commit is synced to disk when the log is copied back
// into its file, not at once: it survives a crash of the process at once, a power cut or a
// crash of the operating system only once copied back.
#pragma once

#include <filesystem>
#include <memory>

#include "service/service_store.h"

namespace zelvo {

// Opens the database at path and its nonce file, creating them owner-only in an existing folder
// and creating or migrating their schemas (the nonces of an older database move to the file).
// A missing folder or a file that cannot be opened or read as a database is an IoError naming
// the path; a newer schema is a StateError, the file untouched.
std::unique_ptr<ServiceStore> open_sqlite_service_store(const std::filesystem::path& path);

}  // namespace zelvo
