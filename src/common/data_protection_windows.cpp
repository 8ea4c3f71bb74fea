#include "common/data_protection.h"

#include <windows.h>
#include <dpapi.h>

#include "common/errors.h"
#include "common/platform_windows.h"

namespace zelvo {
namespace {

constexpr wchar_t DESCRIPTION[] = L"Zelvo Backup";
// The call must never show a dialog; the flag value is 1.
static_assert(CRYPTPROTECT_UI_FORBIDDEN == 1);

DATA_BLOB blob_of(BytesView data) {
  DATA_BLOB blob;
  blob.cbData = static_cast<DWORD>(data.size());
  blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(data.data()));
  return blob;
}

// Takes the output blob over, so LocalFree runs on every way out.
Bytes take_blob(DATA_BLOB& blob) {
  Bytes bytes(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
  LocalFree(blob.pbData);
  return bytes;
}

std::string last_error_message() {
  return "Data protection failed: " + windows::message_of(GetLastError());
}

}  // namespace

Bytes protect_for_current_user(BytesView data) {
  DATA_BLOB input = blob_of(data);
  DATA_BLOB output{};
  // Current user scope (no CRYPTPROTECT_LOCAL_MACHINE), no entropy, no prompt structure.
  if (!CryptProtectData(&input, DESCRIPTION, nullptr, nullptr, nullptr,
                        CRYPTPROTECT_UI_FORBIDDEN, &output)) {
    throw IoError(last_error_message());
  }
  return take_blob(output);
}

std::optional<Bytes> unprotect_for_current_user(BytesView blob) {
  DATA_BLOB input = blob_of(blob);
  DATA_BLOB output{};
  if (!CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &output)) {
    return std::nullopt;
  }
  return take_blob(output);
}

}  // namespace zelvo
