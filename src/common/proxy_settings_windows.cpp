/*
 * Reads the user's proxy from the registry in steps, each of which can end in nullopt: the enable
 * switch, the server text, then the server picked from that text. Only the exception list may be
 * absent, and it then counts as empty.
 */
#include <windows.h>

#include "common/platform_windows.h"
#include "common/proxy_settings.h"

namespace zelvo {
namespace {

// Asks for the size in bytes first, then reads into a buffer of that size; a value of another type
// fails like a missing one.
std::optional<std::wstring> text_value(const std::wstring& key, const wchar_t* name) {
  DWORD size = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS)
    return std::nullopt;
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, value.data(), &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  // The size now counts the bytes read, terminator included: "a:1" reports 8, so 4 characters
  // remain and the loop drops the last.
  value.resize(size / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return value;
}

bool proxy_enabled(const std::wstring& key) {
  DWORD enabled = 0;
  DWORD size = sizeof enabled;
  return RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"ProxyEnable", RRF_RT_REG_DWORD, nullptr, &enabled,
                      &size) == ERROR_SUCCESS &&
         enabled != 0;
}

}  // namespace

std::optional<ProxySettings> user_internet_proxy(const std::string& key) {
  const std::wstring wide_key = windows::to_wide(key);
  if (!proxy_enabled(wide_key)) return std::nullopt;
  std::optional<std::wstring> servers = text_value(wide_key, L"ProxyServer");
  if (!servers || servers->empty()) return std::nullopt;
  const std::wstring exceptions = text_value(wide_key, L"ProxyOverride").value_or(L"");
  ProxySettings settings =
      proxy_from_internet_settings(windows::to_utf8(*servers), windows::to_utf8(exceptions));
  if (settings.proxy.empty()) return std::nullopt;
  return settings;
}

}  // namespace zelvo
