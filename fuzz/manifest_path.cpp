// Any text as a manifest path and as a name to fold. An accepted path is relative and made
// only of plain components, so joining it to a folder can never leave that folder.
#include "common/errors.h"
#include "support/fuzz_check.h"
#include "vault/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvo;
  std::string_view input = fuzz::as_text(data, size);
  try {
    std::filesystem::path relative = safe_relative(input);
    fuzz::require(relative.is_relative() && !relative.has_root_name(), "a safe path is relative");
    for (const auto& component : relative) {
      fuzz::require(component != "." && component != ".." && !component.empty(),
                    "a safe path has only plain components");
    }
  } catch (const InvalidInput&) {
  }
  try {
    std::string folded = case_fold(input);
    fuzz::require(case_fold(folded) == folded, "case folding is idempotent");
  } catch (const InvalidInput&) {
  }
  return 0;
}
