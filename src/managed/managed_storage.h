// The space a managed computer lends: one Store folder per account whose data it holds, under
// one quota, one free-space reserve and one lock shared by all of them. No account's folder
// is touched before the membership service has authorised a request and named the account.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/bytes.h"
#include "peer/store.h"

namespace zelvo {

// The managed peer identity of a device: SHA-256 of "zelvo-managed:" + device id, in hex.
std::string peer_identity(const std::string& device_id);

class ManagedStorage {
 public:
  // Creates root (owner-only); InvalidInput "Invalid storage limits" for a negative limit.
  ManagedStorage(std::filesystem::path root, std::int64_t quota, std::int64_t reserve = GiB);
  ~ManagedStorage();

  const std::filesystem::path& root() const { return root_; }
  // All accounts' objects and snapshots, pending temporary files included. Its cost does not
  // grow with the number of objects.
  std::int64_t used() const;
  std::int64_t quota() const { return quota_.load(); }
  void set_quota(std::int64_t bytes);
  std::int64_t reserve() const { return reserve_.load(); }
  void set_reserve(std::int64_t bytes);
  // Set by the owner: the managed peer identity once enrolled, before that the earlier store id.
  std::string id() const;
  void set_id(std::string id);

  // The account's store, created on first use; InvalidInput "Invalid account scope" unless
  // account_id is 32 lower-case hex digits.
  std::shared_ptr<Store> account(const std::string& account_id);

 private:
  std::filesystem::path root_;
  std::atomic<std::int64_t> quota_;
  std::atomic<std::int64_t> reserve_;
  std::shared_ptr<std::recursive_mutex> lock_;
  mutable std::mutex id_mutex_;
  std::string id_;
  std::map<std::string, std::shared_ptr<Store>> accounts_;
  class Usage;
  std::shared_ptr<Usage> usage_;
};

}  // namespace zelvo
