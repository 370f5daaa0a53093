// One loaded PKCS#11 module: finalised (and handed back to p11-kit) when its last user lets go.
#include "certstore/pkcs11/module.h"

#include "certstore/pkcs11/p11kit.h"

namespace certstore::pkcs11 {

Module::Module(Kind kind, CK_FUNCTION_LIST* f, std::string name, std::string path, Origin origin,
               bool initialisedHere)
    : kind_(kind),
      f_(f),
      name_(std::move(name)),
      path_(std::move(path)),
      origin_(origin),
      initialisedHere_(initialisedHere) {}

Module::Module(std::shared_ptr<ChildModule> child, std::string name, std::string path, bool initialisedHere)
    : Module(Kind::Child, child->functions(), std::move(name), std::move(path), Origin::Token, initialisedHere) {
  child_ = std::move(child);
}

std::string Module::failure() const { return child_ ? child_->failure() : std::string(); }
bool Module::failed() const { return child_ && child_->failed(); }

Module::~Module() {
  switch (kind_) {
    case Kind::Softokn:
      // The library stays mapped: NSS keeps process-wide state that does not survive an
      // unload, and a later store may initialise it again.
      (void)P11(f_, C_Finalize, nullptr);
      break;
    case Kind::P11Kit:
      // Only p11-kit loads these modules, so it is open by now.
      if (initialisedHere_) (void)P11(f_, C_Finalize, nullptr);
      if (auto k = p11kit()) (*k)->module_release(f_);
      break;
    case Kind::Child:
      // The child ends with its socket (child_) once the module was told to finish.
      if (initialisedHere_ && !child_->failed()) (void)P11(f_, C_Finalize, nullptr);
      break;
  }
}

}  // namespace certstore::pkcs11
