/*
 * Gives tests scratch folders of their own, byte-exact file text and failures reduced to a string.
 * A TempDir owns its folder from construction to destruction, and write_text and read_text throw
 * when a file cannot be opened. Nothing here depends on a test having cleaned up after itself.
 */
#include "support/portable_support.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "common/errors.h"

namespace zelvo::testing {

TempDir::TempDir() {
  std::random_device source;
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path path = fs::temp_directory_path() / ("zelvo-test-" + std::to_string(source()));
    // Creation is the test of existence, so no two suites share a folder.
    if (fs::create_directory(path)) {
      fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
      path_ = path;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken the owner's rights away to provoke a failure.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  // The error_code forms keep the destructor from throwing, which would terminate the test run.
  fs::remove_all(path_, ignored);
}

void write_text(const fs::path& path, const std::string& content) {
  // Binary mode stops Windows from turning "\n" into "\r\n"; existing content is replaced.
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

// Handlers are tried in order, so the named kinds precede std::exception. Anything thrown outside
// that hierarchy passes through to the caller.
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
