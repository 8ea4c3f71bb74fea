// Handing a local page to the browser: only an owner's own HTML file, given by its path.
#include "common/browser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace zelvo {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(BrowserPage, OpensAnHtmlFileByItsPathAndRefusesEverythingElse) {
  ZELVO_SKIP_WITHOUT_SYMBOLIC_LINKS();
  TempDir dir;
  const fs::path opened = dir / "opened";
  testing::write_text(dir / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + "'\n");
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  testing::write_text(dir / "page.html", "<!DOCTYPE html>");
  testing::write_text(dir / "script.sh", "#!/bin/sh\n");
  fs::create_directory(dir / "folder.html");
  ::zelvo::testing::make_symlink(dir / "page.html", dir / "link.html");
  // The search path holds this folder alone, so a real xdg-open on the machine cannot be started.
  ScopedEnv path({{"PATH", dir.path().string()}});

  const std::vector<fs::path> refused = {
      "page.html",              // relative
      dir / "missing.html",     // not there
      dir / "script.sh",        // not a page
      dir / "folder.html",      // not a file
      dir / "link.html",        // a link could lead anywhere
      "file:///etc/passwd",
  };
  for (const fs::path& page : refused) {
    SCOPED_TRACE(page.string());
    EXPECT_FALSE(is_browser_page(page));
    EXPECT_THROW(open_page_in_browser(page), InvalidInput);
  }
  EXPECT_FALSE(fs::exists(opened));

  open_page_in_browser(dir / "page.html");
  // The opener may still be running when the call returns, so this waits up to 200 times 25 ms, or
  // 5 seconds. The size is checked too, because the shell creates the file empty before printf
  // fills it.
  for (int i = 0; i < 200 && !(fs::exists(opened) && fs::file_size(opened) > 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(testing::read_text(opened), (dir / "page.html").string());
}

TEST(BrowserPage, AMissingOpenerIsAnIoError) {
  TempDir dir;
  // The upper-case ending must still count as a page: otherwise the call would throw InvalidInput
  // before it looked for an opener.
  testing::write_text(dir / "PAGE.HTML", "<!DOCTYPE html>");
  ScopedEnv path({{"PATH", dir.path().string()}});
  EXPECT_THROW(open_page_in_browser(dir / "PAGE.HTML"), IoError);
}

TEST(BrowserDesktop, OnlyAnX11OrWaylandDisplayMakesADesktopSession) {
  struct Case {
    const char* name;
    std::optional<std::string> display;
    std::optional<std::string> wayland;
    bool desktop;
  };
  // Either variable is enough for a session, and an empty one must not cancel the other.
  const std::vector<Case> cases = {
      {"neither", std::nullopt, std::nullopt, false},
      {"both empty", "", "", false},
      {"X11", ":0", std::nullopt, true},
      {"Wayland", std::nullopt, "wayland-0", true},
      {"Wayland, X11 empty", "", "wayland-0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv session({{"DISPLAY", c.display}, {"WAYLAND_DISPLAY", c.wayland}});
    EXPECT_EQ(has_desktop_session(), c.desktop);
  }
}

}  // namespace
}  // namespace zelvo
