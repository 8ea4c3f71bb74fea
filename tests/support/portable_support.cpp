/*
 * Gives tests a scratch folder tied to an object's lifetime, whole-file text, symbolic links, and
 * failures turned into comparable strings. On Windows symbolic_links_work tries the other helpers
 * together once: it makes a folder, writes a target and links to it. Elsewhere links are taken to
 * work.
 */
#include "support/portable_support.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "common/errors.h"

namespace zelvo::testing {

TempDir::TempDir() {
  std::random_device source;
  // The tries are for name collisions only: create_directory returns false for a folder that
  // exists, and throws at once for other errors.
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path path = fs::temp_directory_path() / ("zelvo-test-" + std::to_string(source()));
    // Creation is the test of existence, so no two suites share a folder.
    if (fs::create_directory(path)) {
      // Replacing drops whatever group and other bits the umask left.
      fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
      path_ = path;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  // An exception leaving a destructor would end the process, so cleanup errors are dropped.
  std::error_code ignored;
  // A test may have taken the owner's rights away to provoke a failure.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

void write_text(const fs::path& path, const std::string& content) {
  // Binary here and in read_text keeps Windows from translating line ends, so text comes back byte
  // for byte.
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

#ifdef _WIN32
namespace {

// Windows records in the link itself whether it leads to a folder, so the caller passes that as
// kind; 0 means a file.
void make_link(const fs::path& target, const fs::path& link, DWORD kind) {
  const DWORD flags = kind | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  // Success from the call does not prove that a link exists, so its attributes are asked for too.
  // The throw is what symbolic_links_work turns into false.
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) ||
      GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
    throw std::runtime_error("cannot make a symbolic link at " + link.string());
  }
}

}  // namespace

void make_symlink(const fs::path& target, const fs::path& link) { make_link(target, link, 0); }
void make_directory_symlink(const fs::path& target, const fs::path& link) {
  make_link(target, link, SYMBOLIC_LINK_FLAG_DIRECTORY);
}

bool symbolic_links_work() {
  static const bool work = [] {
    try {
      TempDir dir;
      write_text(dir / "target", "");
      make_symlink(dir / "target", dir / "link");
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }();
  return work;
}
#else
void make_symlink(const fs::path& target, const fs::path& link) { fs::create_symlink(target, link); }
void make_directory_symlink(const fs::path& target, const fs::path& link) {
  fs::create_directory_symlink(target, link);
}

bool symbolic_links_work() { return true; }
#endif

// Handlers are tried from the top, so the general std::exception stands last. A thrown object that
// matches none of the three passes on to the caller.
std::string kind_of_failure(const std::function<void()>& action) {
  try {
    action();
    return "no error";
  } catch (const AlreadyExists&) {
    return "AlreadyExists";
  } catch (const IoError&) {
    return "IoError";
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace zelvo::testing
