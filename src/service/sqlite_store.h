// The SQLite engine of ServiceStore: one database file in WAL mode, shared by every process
// that opens it (a serve and the operator's commands), each waiting up to five seconds for
// another's write. One store holds one connection behind a mutex, so its operations may be
// called from any number of threads and run one at a time.
#pragma once

#include <filesystem>
#include <memory>

#include "service/service_store.h"

namespace zelvo {

// Opens the database at path, creating it owner-only in an existing folder and creating or
// migrating its schema. A missing folder or a file that cannot be opened or read as a
// database is an IoError naming the path; a newer schema is a StateError, the file untouched.
std::unique_ptr<ServiceStore> open_sqlite_service_store(const std::filesystem::path& path);

}  // namespace zelvo
