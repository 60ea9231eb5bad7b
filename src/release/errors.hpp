#pragma once
// The five error kinds of the release checks. Every other error of this module wraps exactly
// one of them ("<kind>：<detail>"), so callers can test for the kind through the chain.

#include <string_view>

#include "common/error.hpp"

namespace velk::release {

/// The envelope's signature does not verify against the built-in key.
const Error& ErrSignature();
/// The envelope or the manifest breaks a content rule.
const Error& ErrInvalid();
/// A package or download does not match its manifest.
const Error& ErrMismatch();
/// The update service has no release for the channel yet.
const Error& ErrNotPublished();
/// A version text is not major.minor.patch.
const Error& ErrVersion();

/// Whether `err` is `kind` or wraps it anywhere in its chain.
bool IsKind(const Error& err, const Error& kind);

}  // namespace velk::release
