// The Windows side of the platform layer. A Folder holds a directory handle, and every name
// given to it is opened relative to that handle with the native call, so work through it
// stays in that folder however its path is renamed or replaced. No open here follows a
// reparse point (link, junction) at the name it opens.
#include <windows.h>
#include <aclapi.h>
#include <winternl.h>

#include <limits>
#include <memory>

#include "common/errors.h"
#include "common/platform.h"
#include "common/platform_windows.h"

namespace zelvo {

using windows::throw_windows_error;

namespace {

constexpr std::int64_t NS_PER_SECOND = 1000000000;
constexpr std::int64_t NS_PER_FILE_TIME_STEP = 100;
// 100 ns steps from 1601-01-01 to 1970-01-01.
constexpr std::int64_t UNIX_EPOCH_IN_FILE_TIME = 116444736000000000;
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// What a Folder's own handle may do: list, open below, read attributes and the owner.
constexpr ACCESS_MASK FOLDER_ACCESS =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
constexpr std::size_t LISTING_BUFFER = 64 * 1024;
// Named by the Windows 10 SDK, which the cross compiler's headers show only to later targets.
constexpr auto FILE_DISPOSITION_INFO_EX_CLASS = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD STOPPED_ON_LINK = 681;  // ERROR_STOPPED_ON_SYMLINK
constexpr auto FILE_RENAME_INFORMATION_CLASS = static_cast<FILE_INFORMATION_CLASS>(10);

struct HandleCloser {
  void operator()(void* handle) const {
    if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

HANDLE native(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

bool is_missing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool links_elsewhere(DWORD attributes, DWORD reparse_tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         (reparse_tag == IO_REPARSE_TAG_SYMLINK || reparse_tag == IO_REPARSE_TAG_MOUNT_POINT);
}

// File times count 100 ns steps from 1601; a time past what nanoseconds since 1970 can hold
// is clamped and marked, as on every system.
void set_mtime(const FILETIME& time, FileStatus& status) {
  const auto steps = static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                               time.dwLowDateTime);
  std::int64_t nanoseconds = 0;
  status.mtime_in_range =
      !__builtin_sub_overflow(steps, UNIX_EPOCH_IN_FILE_TIME, &nanoseconds) &&
      !__builtin_mul_overflow(nanoseconds, NS_PER_FILE_TIME_STEP, &nanoseconds);
  if (!status.mtime_in_range) {
    nanoseconds = steps < UNIX_EPOCH_IN_FILE_TIME ? std::numeric_limits<std::int64_t>::min()
                                                  : std::numeric_limits<std::int64_t>::max();
  }
  status.mtime_ns = nanoseconds;
}

// Rounded down to the step below, so a restored time never lies after the recorded one. Every
// time nanoseconds can hold (1677 on) lies after 1601, so the sum stays positive.
FILETIME to_file_time(std::int64_t time_ns) {
  std::int64_t steps = time_ns / NS_PER_FILE_TIME_STEP;
  if (time_ns % NS_PER_FILE_TIME_STEP < 0) steps -= 1;
  steps += UNIX_EPOCH_IN_FILE_TIME;
  const auto value = static_cast<std::uint64_t>(steps);
  return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

FileStatus status_of_handle(HANDLE handle, const fs::path& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) throw_windows_error("Cannot read the status of", path);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag))
    tag.ReparseTag = 0;  // not every file system reports tags; the attribute alone still shows
  FileStatus status;
  if (links_elsewhere(info.dwFileAttributes, tag.ReparseTag)) {
    status.type = EntryType::symlink;
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    status.type = EntryType::directory;
  } else {
    status.type = GetFileType(handle) == FILE_TYPE_DISK ? EntryType::regular : EntryType::other;
  }
  status.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  status.device = info.dwVolumeSerialNumber;
  set_mtime(info.ftLastWriteTime, status);
  status.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                          info.nFileSizeLow);
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    const auto steps = static_cast<std::uint64_t>(basic.ChangeTime.QuadPart);
    FileStatus changed;
    set_mtime(FILETIME{static_cast<DWORD>(steps & 0xFFFFFFFFu), static_cast<DWORD>(steps >> 32)}, changed);
    if (changed.mtime_in_range && steps != 0) status.ctime_ns = changed.mtime_ns;
  }
  return status;
}

// Opens a path itself, never what a link or junction there points at.
HANDLE open_entry(const fs::path& path, DWORD access) {
  return CreateFileW(path.c_str(), access, SHARE_ALL, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// A name of an entry inside a folder, never a path that could step elsewhere; a colon would
// name a stream of a file instead of an entry.
void require_entry_name(const std::string& name, const fs::path& folder) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\:") != std::string::npos) {
    throw_windows_error("Cannot use the name \"" + name + "\" in", folder, ERROR_INVALID_NAME);
  }
}

// Opens name below an open folder with the native call, which alone takes a folder handle as
// the starting point. An empty name opens the folder itself again. Returns the Windows error.
// Wine differs once the folder has been renamed: creating below it still lands in the renamed
// folder, but reading the status of what lies below fails there, where Windows succeeds.
DWORD open_relative(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG disposition,
                    ULONG options, HANDLE& opened) {
  UNICODE_STRING object_name;
  object_name.Buffer = const_cast<wchar_t*>(name.c_str());
  object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK io{};
  opened = INVALID_HANDLE_VALUE;
  HANDLE handle = nullptr;
  const NTSTATUS status =
      NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                   SHARE_ALL, disposition,
                   options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT |
                       FILE_OPEN_FOR_BACKUP_INTENT,
                   nullptr, 0);
  if (status < 0) return RtlNtStatusToDosError(status);
  opened = handle;
  return ERROR_SUCCESS;
}

// The names of an open folder through a listing handle of its own, "." and ".." left out.
std::vector<std::string> names_below(HANDLE folder, const fs::path& path) {
  HANDLE listing = INVALID_HANDLE_VALUE;
  if (DWORD error = open_relative(folder, L"", FILE_LIST_DIRECTORY, FILE_OPEN, FILE_DIRECTORY_FILE, listing))
    throw_windows_error("Cannot list", path, error);
  OwnedHandle owned(listing);
  std::vector<std::string> names;
  alignas(LONGLONG) static thread_local char buffer[LISTING_BUFFER];
  FILE_INFO_BY_HANDLE_CLASS kind = FileFullDirectoryRestartInfo;
  while (GetFileInformationByHandleEx(listing, kind, buffer, sizeof buffer)) {
    kind = FileFullDirectoryInfo;
    for (const char* at = buffer;;) {
      const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(at);
      std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names.push_back(windows::to_utf8(name));
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
  const DWORD error = GetLastError();
  if (error != ERROR_NO_MORE_FILES && error != ERROR_FILE_NOT_FOUND) throw_windows_error("Cannot list", path, error);
  return names;
}

// Removes an entry through a handle of its own: at once where the system offers POSIX
// removal (Windows 10 1709 on), else when the last handle closes.
void remove_through_handle(HANDLE handle, const fs::path& path) {
  FILE_DISPOSITION_INFO_EX now{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
  if (SetFileInformationByHandle(handle, FILE_DISPOSITION_INFO_EX_CLASS, &now, sizeof now)) return;
  const DWORD error = GetLastError();
  if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION)
    throw_windows_error("Cannot remove", path, error);
  FILE_DISPOSITION_INFO on_close{TRUE};
  if (!SetFileInformationByHandle(handle, FileDispositionInfo, &on_close, sizeof on_close))
    throw_windows_error("Cannot remove", path);
}

// The user's own SID and the default owner of what the user creates (the administrators
// group for an elevated administrator), in that order.
std::vector<std::string> current_owner_sids() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    throw_windows_error("Cannot read the current user", {});
  OwnedHandle owned(token);
  std::vector<std::string> sids;
  for (TOKEN_INFORMATION_CLASS kind : {TokenUser, TokenOwner}) {
    DWORD size = 0;
    GetTokenInformation(token, kind, nullptr, 0, &size);
    std::string buffer(size, '\0');
    if (!GetTokenInformation(token, kind, buffer.data(), size, &size))
      throw_windows_error("Cannot read the current user", {});
    PSID sid = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                 : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
    sids.emplace_back(static_cast<const char*>(sid), GetLengthSid(sid));
  }
  return sids;
}

// Days since January 1 (0 to 365), as gmtime reports them.
int day_of_year(int year, int month, int day) {
  static constexpr int DAYS_BEFORE_MONTH[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return DAYS_BEFORE_MONTH[month - 1] + (leap && month > 2 ? 1 : 0) + day - 1;
}

}  // namespace

std::optional<FileStatus> status_without_following(const fs::path& path) {
  OwnedHandle handle(open_entry(path, FILE_READ_ATTRIBUTES));
  if (handle.get() == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (is_missing(error) || error == ERROR_DIRECTORY) return std::nullopt;
    throw_windows_error("Cannot read the status of", path, error);
  }
  return status_of_handle(handle.get(), path);
}

FileStatus status_of_open(const File& file) {
  return status_of_handle(windows::handle_of(file), {});
}

std::optional<std::uint32_t> file_attributes(const fs::path& path) {
  // GetFileAttributesW reports a link's or junction's own attributes, not its target's.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) throw_windows_error("Cannot read the attributes of", path);
  return attributes;
}

std::vector<std::string> list_folder(const fs::path& folder) {
  OwnedHandle handle(CreateFileW(folder.c_str(), FOLDER_ACCESS, SHARE_ALL, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) throw_windows_error("Cannot list", folder);
  return names_below(handle.get(), folder);
}

File open_without_following(const fs::path& path) {
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw_windows_error("Cannot open", path);
  OwnedHandle owned(handle);
  if (status_of_handle(handle, path).type == EntryType::symlink) return File();
  return windows::file_of_handle(owned.release(), path, true);
}

void set_file_times(const File& file, std::int64_t time_ns) {
  const FILETIME time = to_file_time(time_ns);
  if (!SetFileTime(windows::handle_of(file), nullptr, &time, &time))
    throw_windows_error("Cannot set the times of an open file", {});
}

Folder Folder::open(const fs::path& path) {
  HANDLE handle = CreateFileW(path.c_str(), FOLDER_ACCESS, SHARE_ALL, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw_windows_error("Cannot open folder", path);
  Folder folder(reinterpret_cast<NativeHandle>(handle), path);
  if (folder.status().type != EntryType::directory)
    throw_windows_error("Cannot open folder", path, ERROR_DIRECTORY);
  return folder;
}

Folder::Folder(Folder&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = NO_HANDLE;
}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (is_open()) CloseHandle(native(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = NO_HANDLE;
  }
  return *this;
}

Folder::~Folder() {
  if (is_open()) CloseHandle(native(handle_));
}

FileStatus Folder::status() const { return status_of_handle(native(handle_), path_); }

std::optional<FileStatus> Folder::child_status(const std::string& name) const {
  require_entry_name(name, path_);
  HANDLE child = INVALID_HANDLE_VALUE;
  const DWORD error = open_relative(native(handle_), windows::to_wide(name), FILE_READ_ATTRIBUTES, FILE_OPEN, 0, child);
  if (is_missing(error)) return std::nullopt;
  if (error) throw_windows_error("Cannot read the status of", path_ / windows::path_of_name(name), error);
  OwnedHandle owned(child);
  return status_of_handle(child, path_ / windows::path_of_name(name));
}

bool Folder::owned_by_current_user() const {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = GetSecurityInfo(native(handle_), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                      &owner, nullptr, nullptr, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) throw_windows_error("Cannot read the owner of", path_, error);
  std::unique_ptr<void, decltype(&LocalFree)> owned(descriptor, &LocalFree);
  const std::string owner_sid(static_cast<const char*>(owner), GetLengthSid(owner));
  for (const std::string& sid : current_owner_sids()) {
    if (sid == owner_sid) return true;
  }
  return false;
}

void Folder::create_folder(const std::string& name, unsigned) const {
  require_entry_name(name, path_);
  HANDLE created = INVALID_HANDLE_VALUE;
  if (DWORD error = open_relative(native(handle_), windows::to_wide(name), FILE_LIST_DIRECTORY,
                                  FILE_CREATE, FILE_DIRECTORY_FILE, created)) {
    throw_windows_error("Cannot create", path_ / windows::path_of_name(name), error);
  }
  CloseHandle(created);
}

Folder Folder::open_folder(const std::string& name) const {
  require_entry_name(name, path_);
  const fs::path path = path_ / windows::path_of_name(name);
  HANDLE opened = INVALID_HANDLE_VALUE;
  if (DWORD error = open_relative(native(handle_), windows::to_wide(name), FOLDER_ACCESS, FILE_OPEN,
                                  FILE_DIRECTORY_FILE, opened)) {
    throw_windows_error("Cannot open folder", path, error);
  }
  Folder folder(reinterpret_cast<NativeHandle>(opened), path);
  // A junction is a folder too; only its reparse point shows that it leads elsewhere.
  if (folder.status().type != EntryType::directory)
    throw_windows_error("Cannot open folder", path, STOPPED_ON_LINK);
  return folder;
}

Folder Folder::open_or_create_folders(const fs::path& relative) const {
  // A handle of its own, so the caller may close either.
  HANDLE again = INVALID_HANDLE_VALUE;
  if (DWORD error = open_relative(native(handle_), L"", FOLDER_ACCESS, FILE_OPEN, FILE_DIRECTORY_FILE, again))
    throw_windows_error("Cannot open folder", path_, error);
  Folder current(reinterpret_cast<NativeHandle>(again), path_);
  for (const fs::path& level : relative) {
    const std::string name = windows::utf8_of(level);
    require_entry_name(name, current.path_);
    HANDLE created = INVALID_HANDLE_VALUE;
    const DWORD error = open_relative(native(current.handle_), level.native(), FILE_LIST_DIRECTORY,
                                      FILE_CREATE, FILE_DIRECTORY_FILE, created);
    if (error == ERROR_SUCCESS) CloseHandle(created);
    else if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS)
      throw_windows_error("Cannot create folder", current.path_ / level, error);
    current = current.open_folder(name);
  }
  return current;
}

File Folder::create_file(const std::string& name, unsigned) const {
  require_entry_name(name, path_);
  const fs::path path = path_ / windows::path_of_name(name);
  // FILE_CREATE refuses anything at the name, a link or junction too, even a dangling one.
  HANDLE created = INVALID_HANDLE_VALUE;
  if (DWORD error = open_relative(native(handle_), windows::to_wide(name), GENERIC_WRITE, FILE_CREATE,
                                  FILE_NON_DIRECTORY_FILE, created)) {
    throw_windows_error("Cannot create", path, error);
  }
  return windows::file_of_handle(created, path, false);
}

void Folder::rename_without_replacing(const std::string& from, const std::string& to) const {
  require_entry_name(from, path_);
  require_entry_name(to, path_);
  const fs::path target = path_ / windows::path_of_name(to);
  HANDLE moving = INVALID_HANDLE_VALUE;
  if (DWORD error = open_relative(native(handle_), windows::to_wide(from), DELETE, FILE_OPEN, 0, moving))
    throw_windows_error("Cannot move to", target, error);
  OwnedHandle owned(moving);
  // The new name is relative to this folder's handle too, and an existing one is refused. The
  // native call is used because SetFileInformationByHandle in Wine turns the name into a
  // path of the current folder, which Windows does not.
  const std::wstring new_name = windows::to_wide(to);
  std::string buffer(sizeof(FILE_RENAME_INFO) + new_name.size() * sizeof(wchar_t), '\0');
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = native(handle_);
  rename->FileNameLength = static_cast<DWORD>(new_name.size() * sizeof(wchar_t));
  new_name.copy(rename->FileName, new_name.size());
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = NtSetInformationFile(moving, &io, rename, static_cast<ULONG>(buffer.size()),
                                               FILE_RENAME_INFORMATION_CLASS);
  if (status < 0) throw_windows_error("Cannot move to", target, RtlNtStatusToDosError(status));
}

void Folder::remove_empty_folder(const std::string& name) const {
  require_entry_name(name, path_);
  const fs::path path = path_ / windows::path_of_name(name);
  HANDLE removing = INVALID_HANDLE_VALUE;
  if (DWORD error = open_relative(native(handle_), windows::to_wide(name), DELETE, FILE_OPEN,
                                  FILE_DIRECTORY_FILE, removing)) {
    throw_windows_error("Cannot remove", path, error);
  }
  OwnedHandle owned(removing);
  remove_through_handle(removing, path);
}

void Folder::remove_contents() const {
  for (const std::string& name : names_below(native(handle_), path_)) {
    std::optional<FileStatus> entry = child_status(name);
    if (!entry) continue;
    const fs::path path = path_ / windows::path_of_name(name);
    if (entry->type == EntryType::directory) {
      open_folder(name).remove_contents();
      remove_empty_folder(name);
      continue;
    }
    // A link or junction goes itself; what it points at stays.
    HANDLE removing = INVALID_HANDLE_VALUE;
    if (DWORD error = open_relative(native(handle_), windows::to_wide(name), DELETE, FILE_OPEN, 0, removing))
      throw_windows_error("Cannot remove", path, error);
    OwnedHandle owned(removing);
    remove_through_handle(removing, path);
  }
}

void Folder::sync() const {
  // Windows flushes a folder only through a handle opened for writing.
  HANDLE writable = INVALID_HANDLE_VALUE;
  if (DWORD error = open_relative(native(handle_), L"", GENERIC_WRITE, FILE_OPEN, FILE_DIRECTORY_FILE, writable))
    throw_windows_error("Cannot flush", path_, error);
  OwnedHandle owned(writable);
  if (!FlushFileBuffers(writable)) throw_windows_error("Cannot flush", path_);
}

// Through file times rather than gmtime_s, which refuses every time before 1970: file times
// reach from 1601 to 30827, past all that nanoseconds since 1970 can hold.
std::tm utc_calendar(std::time_t seconds) {
  constexpr std::int64_t STEPS_PER_SECOND = NS_PER_SECOND / NS_PER_FILE_TIME_STEP;
  std::int64_t steps = 0;
  const bool fits = !__builtin_mul_overflow(static_cast<std::int64_t>(seconds), STEPS_PER_SECOND, &steps) &&
                    !__builtin_add_overflow(steps, UNIX_EPOCH_IN_FILE_TIME, &steps) && steps >= 0;
  const auto value = static_cast<std::uint64_t>(steps);
  const FILETIME time{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
  SYSTEMTIME calendar{};
  if (!fits || !FileTimeToSystemTime(&time, &calendar)) {
    throw InvalidInput("Cannot convert the time to a UTC date");
  }
  std::tm utc{};
  utc.tm_year = calendar.wYear - 1900;
  utc.tm_mon = calendar.wMonth - 1;
  utc.tm_mday = calendar.wDay;
  utc.tm_hour = calendar.wHour;
  utc.tm_min = calendar.wMinute;
  utc.tm_sec = calendar.wSecond;
  utc.tm_wday = calendar.wDayOfWeek;
  utc.tm_yday = day_of_year(calendar.wYear, calendar.wMonth, calendar.wDay);
  return utc;
}

bool same_path_component(const fs::path& a, const fs::path& b) {
  // Ordinal, case-insensitive: how NTFS matches names, independent of the user's language.
  const std::wstring& first = a.native();
  const std::wstring& second = b.native();
  return CompareStringOrdinal(first.c_str(), static_cast<int>(first.size()), second.c_str(),
                              static_cast<int>(second.size()), TRUE) == CSTR_EQUAL;
}

std::optional<std::string> environment_text(const char* name) {
  const std::wstring wide_name(name, name + std::char_traits<char>::length(name));  // names are ASCII
  // Windows keeps no empty variables: setting one to nothing removes it.
  const std::wstring value = windows::environment_variable(wide_name.c_str());
  if (value.empty()) return std::nullopt;
  return windows::to_utf8(value);
}

}  // namespace zelvo
