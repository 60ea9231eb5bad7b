#pragma once
// One self-signed server identity for a test binary, made on first use.

#include <chrono>
#include <stdexcept>

#include "tunnel/cert.hpp"

namespace velk::test {

/// A certificate for 127.0.0.1 and localhost with its key.
inline const tunnel::KeyPair& LoopbackKeyPair() {
  static const tunnel::KeyPair pair = [] {
    auto pem = tunnel::GenerateSelfSigned(std::chrono::system_clock::now(),
                                          {"127.0.0.1", "localhost"}, 1);
    if (!pem) throw std::runtime_error(pem.error().Text());
    auto kp = tunnel::LoadKeyPair(pem->cert, pem->key);
    if (!kp) throw std::runtime_error(kp.error().Text());
    return *kp;
  }();
  return pair;
}

}  // namespace velk::test
