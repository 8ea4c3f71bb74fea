/*
 * Checks what the process learns from its surroundings: its own identity, the desktop's browser
 * opener and the proxy settings. Expected values come from a second source, such as /proc, or from
 * an environment the test sets up itself through ScopedEnv. A small script stands in for the real
 * opener and records the address it was given.
 */
#include "common/system_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "common/browser.h"
#include "common/errors.h"
#include "common/proxy_settings.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace zelvo {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(SystemInfo, NamesThisProcessItsExecutableAndTheComputer) {
#ifdef _WIN32
  GTEST_SKIP() << "the POSIX side (/proc, the host name); windows/tests checks the Windows one";
#endif
  // /proc/self is a link whose target is the number of whichever process reads it.
  EXPECT_EQ(own_process_id(), static_cast<std::uint32_t>(std::stoul(fs::read_symlink("/proc/self").string())));
  const fs::path executable = own_executable_path();
  EXPECT_TRUE(executable.is_absolute());
  // The test binary is expected beside the program's own. Comparing by file identity lets the two
  // paths be spelled differently.
  EXPECT_TRUE(fs::equivalent(executable, fs::path(ZELVO_BINARY).parent_path() / "zelvo_tests"));
  std::ifstream kernel_name("/proc/sys/kernel/hostname");
  std::string expected;
  std::getline(kernel_name, expected);
  EXPECT_EQ(host_name(), expected);
  EXPECT_FALSE(runs_as_packaged_build());
}

TEST(Browser, OpensWebAddressesThroughTheDesktopAndRefusesTheRest) {
#ifdef _WIN32
  GTEST_SKIP() << "the POSIX opener (xdg-open on PATH); windows/tests checks the shell's";
#endif
  TempDir dir;
  const fs::path opened = dir / "opened";
  // PATH will hold this folder alone, so the script names its shell by absolute path and uses
  // printf, which the shell has built in. The address is written without a line break.
  testing::write_text(dir / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + "'\n");
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  ScopedEnv path({{"PATH", dir.path().string()}});
  for (const char* refused : {"file:///etc/passwd", "/usr/bin/xterm", "javascript:alert(1)", "http://",
                              "http://a b", "https://x\n"}) {
    SCOPED_TRACE(refused);
    EXPECT_THROW(open_in_browser(refused), InvalidInput);
  }
  // Checked before the accepted address is opened, since that one writes to the same file.
  EXPECT_FALSE(fs::exists(opened));
  open_in_browser("HTTP://127.0.0.1:8080/?a=1&b=2");
  // The opener may still be running when the call returns, so this waits up to 200 * 25 ms, or 5
  // seconds. The shell creates the file before printf fills it, hence the size check.
  for (int i = 0; i < 200 && !(fs::exists(opened) && fs::file_size(opened) > 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(testing::read_text(opened), "HTTP://127.0.0.1:8080/?a=1&b=2");
}

TEST(Browser, AMissingOpenerIsAnIoError) {
#ifdef _WIN32
  GTEST_SKIP() << "the POSIX opener (xdg-open on PATH); windows/tests checks the shell's";
#endif
  TempDir dir;
  // The folder is empty and is the whole PATH, so a well-formed address still finds no opener.
  ScopedEnv path({{"PATH", dir.path().string()}});
  EXPECT_THROW(open_in_browser("https://example.invalid/"), IoError);
}

TEST(ProxySettings, InternetSettingsFormsBecomeAProxyUrlAndHostList) {
  struct Case {
    const char* servers;
    const char* exceptions;
    ProxySettings expected;
  };
  const std::vector<Case> cases = {
      {"proxy:8080", "", {"http://proxy:8080", ""}},
      {"http=web:80;https=secure:8443", "*.corp; intranet ;<local>", {"http://secure:8443", "*.corp,intranet"}},
      {"http=web:80;ftp=f:21", "<local>", {"http://web:80", ""}},
      {"socks=s:1080", "", {"", ""}},
      {"https://explicit:443", "a;b", {"https://explicit:443", "a,b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.servers);
    EXPECT_EQ(proxy_from_internet_settings(c.servers, c.exceptions), c.expected);
  }
}

TEST(ProxySettings, TheEnvironmentDecidesWhereNoRegistryExists) {
#ifdef _WIN32
  GTEST_SKIP() << "a registry exists there, and its environment names ignore case; windows/tests checks both";
#endif
  // Both spellings of each name are cleared, so a proxy configured on the test machine cannot
  // change the result.
  const std::map<std::string, std::optional<std::string>> none = {
      {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt},
      {"ALL_PROXY", std::nullopt},   {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
  {
    ScopedEnv unset(none);
    EXPECT_EQ(update_proxy_settings(), ProxySettings{});
    EXPECT_FALSE(user_internet_proxy());
  }
  auto with = none;
  // Set along with HTTPS_PROXY to show that the more specific variable wins.
  with["ALL_PROXY"] = "http://all:1";
  with["HTTPS_PROXY"] = "http://secure:2";
  with["NO_PROXY"] = "localhost,.corp";
  ScopedEnv set(with);
  EXPECT_EQ(update_proxy_settings(), (ProxySettings{"http://secure:2", "localhost,.corp"}));
}

}  // namespace
}  // namespace zelvo
