#pragma once
// What names this machine on the network: its interface addresses and its host name.

#include <string>
#include <vector>

#include "common/hostport.hpp"

namespace velk::platform {

/// Every address configured on an interface of this machine (all families, all interfaces,
/// down ones included); empty when they cannot be read.
std::vector<IP> InterfaceAddresses();

/// The machine's host name; "" when unknown.
std::string HostName();

}  // namespace velk::platform
