#pragma once
// Protection of stored secrets (line passwords, subscription URLs) with a key that belongs to
// the user and lives outside the data folder, so a copied configuration file alone reveals
// nothing.

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace velk::platform {

class SecretProtector {
 public:
  virtual ~SecretProtector() = default;
  /// Seals `plain` for this user. Creates the user's key on first use. Thread-safe.
  virtual Result<std::string> Protect(std::string_view plain) = 0;
  /// Opens what Protect sealed; fails for data sealed for another user or machine, and for
  /// data that was altered. Thread-safe.
  virtual Result<std::string> Unprotect(std::string_view sealed) = 0;
};

/// The protector of the current user.
std::shared_ptr<SecretProtector> NewSecretProtector();

}  // namespace velk::platform
