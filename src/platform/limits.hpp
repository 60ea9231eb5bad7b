#pragma once
// Process resource limits a proxy needs raised.

namespace velk::platform {

/// Lifts the soft limit on open descriptors to the hard limit: every relayed session holds
/// several sockets, and the usual soft limit (1024) caps a busy proxy at a few hundred.
void RaiseOpenFileLimit();

}  // namespace velk::platform
