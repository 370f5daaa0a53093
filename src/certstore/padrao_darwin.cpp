#include "certstore/apple/mac_store.h"
#include "certstore/certstore.h"

namespace certstore {

// The keychain shows its own password and PIN prompts.
std::shared_ptr<Store> OpenDefaultStore(std::shared_ptr<PinSource>, const kov::CanalVigiado*) { return std::make_shared<MacStore>(); }

}  // namespace certstore
