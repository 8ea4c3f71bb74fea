// Any bytes as a recovery kit file, loaded as a vault. A kit that loads is exported again and
// the export must load as the same vault: same key, same peers, same contribution.
#include "common/errors.h"
#include "support/fuzz_check.h"
#include "support/test_support.h"
#include "vault/vault.h"

namespace {

using namespace zelvo;

const testing::TempDir& kit_folder() {
  static testing::TempDir folder;
  return folder;
}

bool same_vault(const Vault& a, const Vault& b) {
  if (a.key() != b.key() || a.contribution() != b.contribution()) return false;
  if (a.peers().size() != b.peers().size()) return false;
  for (std::size_t i = 0; i < a.peers().size(); ++i) {
    if (a.peers()[i]->describe() != b.peers()[i]->describe()) return false;
  }
  return true;
}

void check_export_reloads(const Vault& vault) {
  std::filesystem::path exported = kit_folder() / "exported-kit.json";
  std::filesystem::remove(exported);
  vault.export_kit(exported);
  fuzz::require(same_vault(Vault::load(exported), vault), "an exported kit loads as the vault it came from");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::filesystem::path kit = kit_folder() / "recovery-kit.json";
  testing::write_text(kit, std::string(fuzz::as_text(data, size)));
  try {
    check_export_reloads(Vault::load(kit));
  } catch (const Error&) {
  }
  return 0;
}
