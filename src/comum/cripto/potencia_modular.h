#pragma once
/// Modular exponentiation for public-key operations (RSA signature checks).
#include <optional>

#include "comum/bytes.h"

namespace kov {

/// base^expoente mod modulo, all big-endian without sign octets, given in `modulo`'s size.
/// For public values only: the time it takes depends on the exponent. nullopt when the
/// modulus is even or zero, or the base is not below it.
std::optional<Bytes> potenciaModular(BytesVista base, BytesVista expoente, BytesVista modulo);

}  // namespace kov
