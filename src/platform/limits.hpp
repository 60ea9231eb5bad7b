#pragma once
// Process resource limits a proxy needs raised, and how close the process is to them.

namespace velk::platform {

/// Lifts the soft limit on open descriptors to the hard limit: every relayed session holds
/// several sockets, and the usual soft limit (1024) caps a busy proxy at a few hundred.
void RaiseOpenFileLimit();

/// The soft limit on open descriptors; -1 when unknown or unlimited.
long OpenFileLimit();

/// How many descriptors the process has open; -1 when it cannot be told. Costs one pass over
/// the descriptor table (about a microsecond per descriptor), so callers ration it.
long CountOpenFiles();

}  // namespace velk::platform
