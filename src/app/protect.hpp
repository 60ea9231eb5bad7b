#pragma once
// Stored secrets in config.json: a protected value is the marker followed by the sealed bytes
// in unpadded base64url. Values without the marker are plain and read as they are, so files
// written by hand or before protection existed keep working.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "platform/secret.hpp"

namespace velk::app {

inline constexpr std::string_view kProtectedPrefix = "velk-protected:v1:";

/// The stored form of `plain`; an empty value stays empty.
Result<std::string> protectValue(platform::SecretProtector& p, std::string_view plain);
/// The plain form of a stored value; a value without the marker is returned unchanged.
Result<std::string> unprotectValue(platform::SecretProtector& p, std::string_view stored);

/// A stored password that could not be opened, with the address and account of the line that
/// held it.
struct SealedSpec {
  std::string ip;
  std::string port;
  std::string account;
  std::string sealed;  // the stored value, marker included
};

struct OpenedLineEntry {
  std::string text;              // the entry with its passwords in plain form
  bool passwordLost = false;     // a protected password could not be opened and was emptied
  std::vector<SealedSpec> lost;  // those passwords, as stored
  std::string why;               // the first reason one could not be opened
};
/// Opens the protected password(s) of one stored "lines" entry (a spec object or a list of
/// them). Anything else passes through unchanged.
OpenedLineEntry unprotectLineEntry(platform::SecretProtector& p, std::string_view entry);

}  // namespace velk::app
