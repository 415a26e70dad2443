// Enrollment and key rotation: a known installation token buys a machine its
// own signing key; a signed rotation swaps the key for a fresh one.
#pragma once

#include <string_view>

#include "tools/central/auth.h"
#include "tools/central/central.h"
#include "tools/central/options.h"
#include "tools/central/store.h"

namespace de::central {

outgoing handleEnroll(const centralOptions& opts, store& db, const credentials& creds,
                      const incoming& in);
outgoing handleRotate(const centralOptions& opts, store& db, credentials& creds, const incoming& in,
                      std::string_view path);

}  // namespace de::central
