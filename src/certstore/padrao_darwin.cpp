#include "certstore/apple/mac_store.h"
#include "certstore/certstore.h"

namespace certstore {

// The keychain shows its own password and PIN prompts.
std::shared_ptr<Store> OpenDefaultStore(kov::ExecutorDialogo*) { return std::make_shared<macStore>(); }

}  // namespace certstore
