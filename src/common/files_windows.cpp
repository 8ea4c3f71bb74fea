// The Windows side of the file helpers: wide-character calls on system handles, each carried
// by a C runtime descriptor so that a File looks the same to its users on every system.
#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "common/errors.h"
#include "common/files.h"
#include "common/platform_windows.h"

namespace zelvo {
namespace windows {

// Runs the conversion twice: the first call only measures, the second fills a string of that size.
// "é" is two bytes in and one wide character out. Invalid bytes make the first call return 0,
// which becomes the IoError; empty text would return 0 too, so it is settled beforehand.
std::wstring to_wide(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length <= 0) throw IoError("Text is not valid UTF-8");
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length);
  return wide;
}

// The reverse of to_wide, with the same two passes. A file name on Windows may hold half of a
// surrogate pair, which has no UTF-8 form; WC_ERR_INVALID_CHARS turns that into an IoError instead
// of a silent replacement character.
std::string to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) throw IoError("A name is not valid UTF-16");
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, utf8.data(), length, nullptr,
                      nullptr);
  return utf8;
}

// Goes through wide text because a path built from a narrow string may be read in the active code
// page, not as UTF-8.
fs::path path_of_name(const std::string& name) { return fs::path(to_wide(name)); }

std::string utf8_of(const fs::path& path) { return to_utf8(path.native()); }

std::string message_of(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // FormatMessageW allocated the text with LocalAlloc, so LocalFree must release it. For an
  // unknown code the pointer stays null and the deleter does not run.
  std::unique_ptr<wchar_t, decltype(&LocalFree)> owned(text, &LocalFree);
  std::wstring message = length > 0 ? std::wstring(text, length) : std::wstring();
  // The system ends its texts with a full stop and a line break; messages here are one line.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  if (message.empty()) return "Windows error " + std::to_string(code);
  return to_utf8(message);
}

void throw_windows_error(const std::string& what, const fs::path& path, DWORD code) {
  std::string message = what;
  if (!path.empty()) message += " " + utf8_of(path);
  message += ": " + message_of(code);
  // Which of the two codes arrives depends on the call: CreateFileW with CREATE_NEW gives the
  // first, CreateDirectoryW the second.
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) throw AlreadyExists(message);
  throw IoError(message);
}

// The handle is borrowed: the descriptor still owns it, so it must not be passed to CloseHandle.
HANDLE handle_of(const File& file) { return reinterpret_cast<HANDLE>(_get_osfhandle(file.fd())); }

// Takes ownership of handle in every case: on success closing the File closes it, on failure it is
// closed here before the throw. The flag only marks the descriptor; what the handle may do was
// fixed when it was opened.
File file_of_handle(HANDLE handle, const fs::path& path, bool read_only) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), read_only ? _O_RDONLY : 0);
  if (fd < 0) {
    CloseHandle(handle);
    throw_system_error("Cannot open", path);
  }
  return File(fd, path);
}

// The measuring call counts the terminator and the second does not: for "abc" needed is 4 and
// length 3, hence the resize. An unset variable and an empty one both come back as an empty
// string.
std::wstring environment_variable(const wchar_t* name) {
  const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
  if (needed == 0) return {};
  std::wstring value(needed, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), needed);
  value.resize(length);
  return value;
}

}  // namespace windows

namespace {

using windows::handle_of;
using windows::throw_windows_error;

// Without FILE_SHARE_DELETE, a file could not be renamed or deleted while one of these handles is
// open.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// One system call moves at most this much; larger buffers go in several steps.
constexpr std::size_t LARGEST_STEP = 1u << 30;

File open_checked(const fs::path& path, DWORD access, DWORD disposition, const char* what) {
  HANDLE handle = CreateFileW(path.c_str(), access, SHARE_ALL, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw_windows_error(what, path);
  // Only open_for_reading passes exactly GENERIC_READ; the appending access has a further bit and
  // so gets an unrestricted descriptor.
  return windows::file_of_handle(handle, path, access == GENERIC_READ);
}

// A protected list (nothing inherited from above) granting full control to the user, the
// administrators and the system account, passed on to everything created inside.
std::wstring owner_only_descriptor() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    throw_windows_error("Cannot read the current user", {});
  std::unique_ptr<void, decltype(&CloseHandle)> owned(token, &CloseHandle);
  DWORD size = 0;
  // This call is expected to fail: it has no buffer and serves only to learn the size.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
    throw_windows_error("Cannot read the current user", {});
  wchar_t* sid_text = nullptr;
  // The Sid pointer leads into buffer, so buffer has to live until the text form has been made.
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid_text))
    throw_windows_error("Cannot read the current user", {});
  std::wstring sid(sid_text);
  LocalFree(sid_text);
  // P blocks inheritance from above, and OICI hands each entry on to files and folders created
  // inside. create_exclusive relies on that.
  return L"D:P(A;OICI;FA;;;" + sid + L")(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)";
}

// Creates one folder with owner-only access; returns the system's error code, 0 on success.
DWORD create_owner_only_folder(const fs::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(owner_only_descriptor().c_str(),
                                                            SDDL_REVISION_1, &descriptor, nullptr)) {
    throw_windows_error("Cannot prepare the access list of", path);
  }
  std::unique_ptr<void, decltype(&LocalFree)> owned(descriptor, &LocalFree);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  // The error code is read before owned releases the descriptor, so LocalFree cannot overwrite it.
  return CreateDirectoryW(path.c_str(), &attributes) ? 0 : GetLastError();
}

// Changes nothing on the folder: one that already existed keeps its own access list, even if that
// is wider than owner-only.
void accept_existing_folder(const fs::path& folder) {
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) throw_windows_error("Cannot inspect", folder);
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) throw_windows_error("Cannot create folder", folder, ERROR_DIRECTORY);
}

}  // namespace

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

// The descriptor held so far is closed first, with any error dropped. Setting the source to -1
// leaves one owner, so the same descriptor is never closed twice.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

// A destructor cannot report a failed close; a caller that needs to know calls close() first.
File::~File() {
  if (fd_ >= 0) ::_close(fd_);
}

void File::write_all(BytesView data) {
  while (!data.empty()) {
    DWORD written = 0;
    // A DWORD holds 32 bits, so the size is capped before the cast. A buffer of 2.5 GiB goes out
    // as 1, 1 and 0.5 GiB; if a later step fails, the earlier ones stay written.
    const DWORD step = static_cast<DWORD>(std::min(data.size(), LARGEST_STEP));
    if (!WriteFile(handle_of(*this), data.data(), step, &written, nullptr))
      throw_windows_error("Cannot write", path_);
    data.remove_prefix(written);
  }
}

// The whole count is allocated and zeroed up front, then cut to what arrived, so a large count
// costs memory even for a short file.
Bytes File::read_up_to(std::size_t count) {
  Bytes data(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    DWORD got = 0;
    const DWORD step = static_cast<DWORD>(std::min(count - filled, LARGEST_STEP));
    if (!ReadFile(handle_of(*this), data.data() + filled, step, &got, nullptr)) {
      const DWORD error = GetLastError();
      // A pipe whose writer has gone reports an error instead of zero bytes; both codes count as
      // the end of the data, and what was read so far is returned.
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) break;
      throw_windows_error("Cannot read", path_, error);
    }
    if (got == 0) break;
    filled += got;
  }
  data.resize(filled);
  return data;
}

std::int64_t File::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle_of(*this), &size)) throw_windows_error("Cannot inspect", path_);
  return size.QuadPart;
}

// FlushFileBuffers needs write access, so this fails on a File from open_for_reading.
void File::sync() {
  if (!FlushFileBuffers(handle_of(*this))) throw_windows_error("Cannot flush", path_);
}

void File::close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  // Cleared before the call, so that a throw does not leave the destructor closing the same number
  // again. _close reports through errno, hence throw_system_error below.
  fd_ = -1;
  if (::_close(fd) != 0) throw_system_error("Cannot close", path_);
}

// The mode is ignored, so a file is private only if its folder is, as one made by
// create_private_folders is.
File create_exclusive(const fs::path& path, unsigned) {
  // CREATE_NEW refuses anything at the path, a link or junction too; the file takes the
  // access its folder passes on, the Windows form of an owner-only mode.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw_windows_error("Cannot create", path);
  return windows::file_of_handle(handle, path, false);
}

File open_for_reading(const fs::path& path) {
  return open_checked(path, GENERIC_READ, OPEN_EXISTING, "Cannot open");
}

File open_for_appending(const fs::path& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes the system put each write at the current end of
  // the file, wherever the file pointer stands.
  File file = open_checked(path, GENERIC_READ | FILE_APPEND_DATA, OPEN_ALWAYS, "Cannot open");
  return file;
}

void sync_folder(const fs::path& folder) {
  // Windows flushes a folder only through a handle opened for writing.
  HANDLE handle = CreateFileW(folder.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw_windows_error("Cannot open folder", folder);
  std::unique_ptr<void, decltype(&CloseHandle)> owned(handle, &CloseHandle);
  // FILE_FLAG_BACKUP_SEMANTICS permits folders but opens plain files as well, so the kind has to
  // be checked.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) throw_windows_error("Cannot inspect", folder);
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    throw_windows_error("Cannot open folder", folder, ERROR_DIRECTORY);
  if (!FlushFileBuffers(handle)) throw_windows_error("Cannot flush", folder);
}

void rename_replacing(const fs::path& from, const fs::path& to) {
  // MOVEFILE_COPY_ALLOWED is left out, so a move to another volume fails instead of becoming a
  // copy and a delete, which would not be one step.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    throw_windows_error("Cannot rename " + windows::utf8_of(from) + " to", to);
  }
}

void create_private_folders(const fs::path& path) {
  if (!path.has_relative_path()) return;  // nothing, or only the root
  // With only C:\a present, C:\a\b\c fails with ERROR_PATH_NOT_FOUND, the recursion creates
  // C:\a\b, and the second attempt creates c.
  DWORD error = create_owner_only_folder(path);
  if (error == 0) return;
  if (error == ERROR_PATH_NOT_FOUND) {  // a level above is missing too
    create_private_folders(path.parent_path());
    error = create_owner_only_folder(path);
    if (error == 0) return;
  }
  // Also covers another process creating the folder between the two attempts: that is accepted
  // like any existing folder.
  if (error != ERROR_ALREADY_EXISTS) throw_windows_error("Cannot create folder", path, error);
  accept_existing_folder(path);
}

std::int64_t free_space(const fs::path& path) {
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr))
    throw_windows_error("Cannot query free space of", path);
  // The system counts in unsigned 64 bits; a larger value is capped, since the cast alone could
  // turn it negative.
  return static_cast<std::int64_t>(
      std::min<unsigned long long>(available.QuadPart, std::numeric_limits<std::int64_t>::max()));
}

void throw_system_error(const std::string& what, const fs::path& path) {
  // Saved first, because the calls below may change errno.
  const int code = errno;
  char reason[256];
  if (strerror_s(reason, sizeof reason, code) != 0) std::snprintf(reason, sizeof reason, "error %d", code);
  std::string message = what;
  if (!path.empty()) message += " " + windows::utf8_of(path);
  message += ": ";
  message += reason;
  if (code == EEXIST) throw AlreadyExists(message);
  throw IoError(message);
}

}  // namespace zelvo
