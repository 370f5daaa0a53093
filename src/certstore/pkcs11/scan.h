#pragma once
/// Scanning tokens for identities, and merging the copies of one certificate that several
/// tokens or databases hold.
#include <p11-kit/pkcs11.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "certstore/certstore.h"
#include "certstore/pkcs11/anchors.h"
#include "certstore/pkcs11/identity.h"
#include "certstore/pkcs11/module.h"
#include "certstore/pkcs11/session.h"

namespace certstore::pkcs11 {

// One identity as a slot showed it, before copies of the same certificate are merged.
struct Copy {
  std::string_view der;  // the certificate (its identity's own bytes)
  bool keySeen;  // its private key was found; false when the slot hides keys before login
  std::shared_ptr<P11Identity> identity;
};

/// Keeps one identity per certificate, at the place of its first copy: a copy whose key was
/// seen beats one whose key could not be checked before login, and between two unchecked
/// copies the token's beats the database's (a password-protected database shows every
/// certificate it holds, with a key or not). The other copies stay behind the chosen one,
/// in the same order, for signing to fall back on; a token seen again through another
/// module is not kept twice.
std::vector<std::shared_ptr<Identity>> mergeCopies(const std::vector<Copy>& copies);

// Parsed certificates of the last listing by their DER: the same token is listed at every
// request, and parsing is the dearest step of a listing. Module threads use it side by
// side, and one that missed its deadline may still use it later. The same bytes always
// give the same object. Keys are views of the certificates' own bytes.
class ParseCache {
 public:
  // The certificates of `ders`, in order (nullptr where one does not parse).
  std::vector<CertX509> parsed(const std::vector<Bytes>& ders) {
    std::vector<CertX509> out(ders.size());
    std::vector<const Bytes*> missing;
    std::vector<std::size_t> where;
    {
      std::lock_guard<std::mutex> l(m_);
      for (std::size_t i = 0; i < ders.size(); ++i) {
        const std::string_view key = derOf(ders[i]);
        if (auto it = now_.find(key); it != now_.end()) {
          out[i] = it->second;
        } else if (auto before = before_.find(key); before != before_.end()) {
          out[i] = now_.emplace(derOf(before->second->Raw()), before->second).first->second;
        } else {
          missing.push_back(&ders[i]);
          where.push_back(i);
        }
      }
    }
    if (missing.empty()) return out;
    // Parsed outside the lock: another module's thread may list its own token meanwhile.
    std::vector<CertX509> fresh(missing.size());
    for (std::size_t k = 0; k < missing.size(); ++k) {
      if (auto x = kov::CertificadoX509::Analisar(*missing[k])) fresh[k] = *x;
    }
    std::lock_guard<std::mutex> l(m_);
    for (std::size_t k = 0; k < missing.size(); ++k) {
      if (!fresh[k]) continue;
      // Another thread may have parsed the same bytes meanwhile: its object is the one.
      out[where[k]] = now_.emplace(derOf(fresh[k]->Raw()), fresh[k]).first->second;
    }
    return out;
  }
  void startListing() {
    std::lock_guard<std::mutex> l(m_);
    now_.clear();
  }
  // Certificates no longer present are forgotten.
  void endListing() {
    std::lock_guard<std::mutex> l(m_);
    before_.swap(now_);
    now_.clear();
  }

 private:
  static std::string_view derOf(const Bytes& b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  }
  std::mutex m_;
  std::map<std::string_view, CertX509> before_;
  std::map<std::string_view, CertX509> now_;
};

// Tokens already read in this listing, by maker, model and serial: a token two modules
// reach (OpenSC and the maker's own module, say) is read once.
class TokensSeen {
 public:
  // True when `info` names a token nobody claimed yet, or whose claimer's child was given
  // up; it is then `by`'s.
  bool claim(const CK_TOKEN_INFO& info, const std::shared_ptr<Module>& by) {
    const std::string serial = trimmed(info.serialNumber, sizeof info.serialNumber);
    if (serial.empty()) return true;  // nothing to tell two such tokens apart
    std::string k = trimmed(info.manufacturerID, sizeof info.manufacturerID) + '\n' +
                    trimmed(info.model, sizeof info.model) + '\n' + serial;
    std::lock_guard<std::mutex> l(m_);
    auto [it, newcomer] = seen_.try_emplace(std::move(k), by);
    if (newcomer) return true;
    auto owner = it->second.lock();
    if (owner && !owner->failed()) return false;
    it->second = by;
    return true;
  }

 private:
  std::mutex m_;
  std::map<std::string, std::weak_ptr<Module>> seen_;
};

/// What a scan needs besides the module; copied into every module's thread.
struct ScanContext {
  std::shared_ptr<ParseCache> cache;
  std::shared_ptr<TrustAnchors> anchors;
  std::shared_ptr<PinSource> pins;
  const kov::CanalVigiado* watch = nullptr;
  std::shared_ptr<TokensSeen> tokens = std::make_shared<TokensSeen>();
};

/// The identity of the certificate whose DER has SHA-1 `sha1` on the token in `id`, when
/// its private key shows without logging in; nullptr otherwise.
std::shared_ptr<P11Identity> findOnSlot(const ScanContext& ctx, const std::shared_ptr<Module>& mod, CK_SLOT_ID id,
                                        const CK_TOKEN_INFO& info, BytesVista sha1);
/// Adds the identities of one token to `out`.
kov::Resultado<void> scanSlot(const ScanContext& ctx, const std::shared_ptr<Module>& mod, CK_SLOT_ID id,
                              const CK_TOKEN_INFO& info, std::vector<Copy>& out);
/// Adds the identities of every initialised token of a module to `out`.
void scanModule(const ScanContext& ctx, const std::shared_ptr<Module>& mod, std::vector<Copy>& out);

}  // namespace certstore::pkcs11
