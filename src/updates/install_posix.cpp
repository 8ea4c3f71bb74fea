#include "common/errors.h"
#include "updates/install.h"

namespace zelvo {

// Only the packaged Windows client installs updates; launch refuses before it would get here.
std::filesystem::path system_powershell() {
  throw StateError("Automatic installation requires the packaged Windows client");
}

void run_powershell(const std::filesystem::path&, const std::vector<std::string>&, std::chrono::milliseconds) {
  throw StateError("Automatic installation requires the packaged Windows client");
}

}  // namespace zelvo
