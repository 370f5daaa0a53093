#include "certstore/apple/mac_store.h"
#include "certstore/certstore.h"

namespace certstore {

std::shared_ptr<Store> OpenDefaultStore() { return std::make_shared<macStore>(); }

}  // namespace certstore
