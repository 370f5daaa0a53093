#include "certstore/certstore.h"
#include "certstore/windows/win_store.h"

namespace certstore {

// Windows shows its own PIN prompts for the keys of MY; the channel is watched while a key
// is used.
std::shared_ptr<Store> OpenDefaultStore(std::shared_ptr<PinSource>, const kov::CanalVigiado* watch) {
  return std::make_shared<windows::WinStore>(windows::systemFunctions(), watch);
}

}  // namespace certstore
