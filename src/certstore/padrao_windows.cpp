#include "certstore/certstore.h"
#include "certstore/windows/win_store.h"

namespace certstore {

// Windows shows its own PIN prompts for the keys of MY.
std::shared_ptr<Store> OpenDefaultStore(std::shared_ptr<PinSource>, const kov::CanalVigiado*) { return std::make_shared<windows::WinStore>(); }

}  // namespace certstore
