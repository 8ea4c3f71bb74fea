// The program's own facts, the browser hand-off and the update proxy on Windows.
#include <gtest/gtest.h>
#include <process.h>
#include <windows.h>

#include <random>

#include "common/browser.h"
#include "common/errors.h"
#include "common/proxy_settings.h"
#include "common/system_info.h"

namespace zelvo {
namespace {

TEST(SystemInfo, NamesThisProcessItsExecutableAndTheComputer) {
  EXPECT_EQ(own_process_id(), static_cast<std::uint32_t>(_getpid()));
  const std::filesystem::path executable = own_executable_path();
  EXPECT_TRUE(executable.is_absolute());
  // Ties the test to the name of the built executable, so renaming the target means changing this
  // string too.
  EXPECT_EQ(executable.filename(), "zelvo_windows_tests.exe");
  EXPECT_TRUE(std::filesystem::is_regular_file(executable));
  EXPECT_FALSE(host_name().empty());
  EXPECT_FALSE(runs_as_packaged_build());
}

TEST(Browser, HandsOnlyWebAddressesToTheShell) {
  // Besides other schemes and a bare path, the list holds two http addresses that must fail on
  // their form: one with no host and one with a space.
  for (const char* refused : {"file:///C:/Windows/notepad.exe", "C:\\Windows\\notepad.exe",
                              "javascript:alert(1)", "http://", "http://a b", "ms-settings:"}) {
    SCOPED_TRACE(refused);
    EXPECT_THROW(open_in_browser(refused), InvalidInput);
  }
}

// A registry key of this test's own under the current user, removed afterwards.
class InternetSettingsKey {
 public:
  // The random suffix keeps test runs at the same time off each other's values. Nothing is written
  // here: RegSetKeyValueW creates the key on the first set.
  InternetSettingsKey() : key_(L"Software\\ZelvoTests\\Proxy" + std::to_wstring(std::random_device()())) {}
  ~InternetSettingsKey() { RegDeleteTreeW(HKEY_CURRENT_USER, key_.c_str()); }
  void set(const wchar_t* name, DWORD value) {
    RegSetKeyValueW(HKEY_CURRENT_USER, key_.c_str(), name, REG_DWORD, &value, sizeof value);
  }
  void set(const wchar_t* name, const std::wstring& value) {
    // The registry counts bytes including the terminating null, so "*.corp" takes (6 + 1) * 2 =
    // 14.
    RegSetKeyValueW(HKEY_CURRENT_USER, key_.c_str(), name, REG_SZ, value.c_str(),
                    static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }
  // Narrows character by character, which holds only while the key path stays ASCII.
  std::string name() const { return std::string(key_.begin(), key_.end()); }

 private:
  std::wstring key_;
};

TEST(ProxySettings, ReadsTheUserInternetSettingsOnlyWhenEnabled) {
  InternetSettingsKey key;
  // The key does not exist yet, so this covers missing settings.
  EXPECT_FALSE(user_internet_proxy(key.name()));
  key.set(L"ProxyServer", L"http=web:80;https=secure:8443");
  key.set(L"ProxyOverride", L"*.corp;<local>");
  key.set(L"ProxyEnable", 0);
  EXPECT_FALSE(user_internet_proxy(key.name()));
  key.set(L"ProxyEnable", 1);
  EXPECT_EQ(user_internet_proxy(key.name()), (ProxySettings{"http://secure:8443", "*.corp"}));
}

TEST(ProxySettings, TheEnvironmentComesFirst) {
  // Changes the environment of the whole process, so a value left set would reach later tests in
  // the same run.
  _wputenv_s(L"https_proxy", L"http://from-environment:3128");
  _wputenv_s(L"no_proxy", L"localhost");
  EXPECT_EQ(update_proxy_settings(), (ProxySettings{"http://from-environment:3128", "localhost"}));
  _wputenv_s(L"https_proxy", L"");
  _wputenv_s(L"no_proxy", L"");
}

}  // namespace
}  // namespace zelvo
