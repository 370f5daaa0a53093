#pragma once
/// Optional capability of an identity: sign a batch of digests with one session and one login.
#include <vector>

#include "certstore/certstore.h"

namespace certstore {

/// An identity whose key sits behind a login (a token PIN, a database password) can sign
/// a whole batch after asking once. Callers look for it with dynamic_cast and fall back to
/// one Sign per digest when it is absent.
class BatchSigner {
 public:
  virtual ~BatchSigner() = default;
  /// Signs every digest in order; at the first failure only the error is given.
  virtual Result<std::vector<Bytes>> SignMany(const std::vector<Bytes>& digests, const SignerOpts& opts) = 0;
};

}  // namespace certstore
