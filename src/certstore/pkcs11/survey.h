#pragma once
/// The survey `diagnostico` prints: what a module and its tokens say of themselves,
/// without logging in anywhere.
#include <vector>

#include "certstore/pkcs11/module.h"
#include "certstore/pkcs11/pkcs11_store.h"

namespace certstore::pkcs11 {

/// What module `m` says of itself and of the tokens in its slots.
ModuleReport reportOf(const Module& m, bool trust);
/// Marks each token that an earlier module of `modules` already showed (same maker,
/// model and serial) with that module's name.
void markSameTokens(std::vector<ModuleReport>& modules);

}  // namespace certstore::pkcs11
