// Scanning: the identities of one token (certificates paired with the private keys it
// shows), of every token of a module, and the merge that keeps each certificate once.
#include "certstore/pkcs11/scan.h"

#include <algorithm>

#include "comum/cripto/resumo.h"

namespace certstore::pkcs11 {

std::vector<std::shared_ptr<Identity>> mergeCopies(const std::vector<Copy>& copies) {
  auto rank = [](const Copy& c) {
    if (c.keySeen) return 0;
    return c.identity->origin() == Origin::Token ? 1 : 2;
  };
  std::map<std::string_view, std::vector<const Copy*>> groups;
  std::vector<std::string_view> order;
  for (const Copy& c : copies) {
    auto& g = groups[c.der];
    if (g.empty()) order.push_back(c.der);
    g.push_back(&c);
  }
  std::vector<std::shared_ptr<Identity>> out;
  for (std::string_view d : order) {
    auto& g = groups[d];
    std::stable_sort(g.begin(), g.end(), [&](const Copy* a, const Copy* b) { return rank(*a) < rank(*b); });
    std::set<std::string> places{g.front()->identity->place()};
    for (std::size_t i = 1; i < g.size(); ++i) {
      if (places.insert(g[i]->identity->place()).second) g.front()->identity->addAlternate(g[i]->identity);
    }
    out.push_back(g.front()->identity);
  }
  return out;
}

namespace {

std::shared_ptr<Slot> slotOf(const std::shared_ptr<Module>& mod, CK_SLOT_ID id, const CK_TOKEN_INFO& info) {
  auto slot = std::make_shared<Slot>();
  slot->module = mod;
  slot->id = id;
  slot->label = trimmed(info.label, sizeof info.label);
  slot->serial = trimmed(info.serialNumber, sizeof info.serialNumber);
  slot->origin = mod->origin();
  return slot;
}

}  // namespace

// The identity of the certificate whose DER has SHA-1 `sha1` on the token in `id`, when
// its private key shows without logging in; nullptr otherwise. Certificates are read one
// by one until that one, and only it is parsed.
std::shared_ptr<P11Identity> findOnSlot(const ScanContext& ctx, const std::shared_ptr<Module>& mod, CK_SLOT_ID id,
                                        const CK_TOKEN_INFO& info, BytesVista sha1) {
  CK_FUNCTION_LIST* f = mod->f();
  const Origin o = mod->origin();
  CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
  if (!P11(f, C_OpenSession, id, CKF_SERIAL_SESSION, nullptr, nullptr, &h).ok()) return nullptr;
  Session session(f, h);
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_ATTRIBUTE certTemplate[] = {{CKA_CLASS, &certClass, sizeof certClass}};
  auto certs = findAll(f, h, certTemplate, 1, o);
  if (!certs) return nullptr;
  const Bytes wanted(sha1.begin(), sha1.end());
  std::vector<Bytes> vals;
  for (CK_OBJECT_HANDLE c : *certs) {
    if (!readAttributes(f, h, c, {CKA_VALUE, CKA_ID}, vals).ok() || kov::sha1(vals[0]) != wanted) continue;
    auto x = kov::CertificadoX509::Analisar(vals[0]);
    if (!x || (*x)->EhCA()) return nullptr;
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE keyTemplate[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                             {CKA_ID, vals[1].empty() ? nullptr : vals[1].data(), static_cast<CK_ULONG>(vals[1].size())}};
    auto keys = findAll(f, h, keyTemplate, 2, o);
    if (!keys || keys->empty()) return nullptr;
    return std::make_shared<P11Identity>(slotOf(mod, id, info), *x, vals[1], nullptr, ctx.anchors, ctx.pins, ctx.watch);
  }
  return nullptr;
}

// Adds the identities of one token to `out`.
kov::Resultado<void> scanSlot(const ScanContext& ctx, const std::shared_ptr<Module>& mod, CK_SLOT_ID id,
                              const CK_TOKEN_INFO& info, std::vector<Copy>& out) {
  CK_FUNCTION_LIST* f = mod->f();
  const Origin o = mod->origin();
  CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
  if (Rv r = P11(f, C_OpenSession, id, CKF_SERIAL_SESSION, nullptr, nullptr, &h); !r.ok()) {
    return kov::falha(r.error(o));
  }
  Session session(f, h);

  // Only the class in the template: each extra attribute costs file-backed tokens a
  // read per object, and a certificate that is not X.509 fails to parse below anyway.
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_ATTRIBUTE certTemplate[] = {{CKA_CLASS, &certClass, sizeof certClass}};
  auto certs = findAll(f, h, certTemplate, 1, o);
  if (!certs) return kov::falha(certs.error());

  // Every private key the token shows, by CKA_ID (paired with certificates below).
  struct Keys {
    kov::Erro error;
    std::size_t count = 0;
    std::set<Bytes> ids;
  };
  auto readKeys = [f, o](CK_SESSION_HANDLE s) {
    Keys r;
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE keyTemplate[] = {{CKA_CLASS, &keyClass, sizeof keyClass}};
    auto handles = findAll(f, s, keyTemplate, 1, o);
    if (!handles) {
      r.error = handles.error();
      return r;
    }
    r.count = handles->size();
    std::vector<Bytes> v;
    for (CK_OBJECT_HANDLE k : *handles) {
      if (readAttributes(f, s, k, {CKA_ID}, v).ok()) r.ids.insert(v[0]);
    }
    return r;
  };
  struct Found {
    CertX509 cert;
    Bytes id;
  };
  std::vector<Bytes> ders, ids;
  std::vector<Bytes> vals;
  for (CK_OBJECT_HANDLE c : *certs) {
    // An object removed between the search and this read (another program writing the
    // database) is simply no longer there.
    if (!readAttributes(f, h, c, {CKA_VALUE, CKA_ID}, vals).ok()) continue;
    // Copied at their size: the read's buffer has room for a large certificate.
    ders.emplace_back(vals[0].begin(), vals[0].end());
    ids.emplace_back(vals[1].begin(), vals[1].end());
  }
  const std::vector<CertX509> parsed = ctx.cache->parsed(ders);
  std::vector<Found> found;
  auto neighbours = std::make_shared<std::vector<CertX509>>();
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    if (!parsed[i]) continue;
    neighbours->push_back(parsed[i]);
    found.push_back(Found{parsed[i], std::move(ids[i])});
  }
  if (found.empty()) return {};
  const Keys keys = readKeys(h);
  if (keys.error) return kov::falha(keys.error);
  // A token that hides its keys until login: every end-entity certificate may have one.
  const bool keysHidden = (info.flags & CKF_LOGIN_REQUIRED) != 0 && keys.count == 0;

  auto slot = slotOf(mod, id, info);
  for (auto& a : found) {
    if (a.cert->EhCA()) continue;
    if (!keysHidden && !keys.ids.contains(a.id)) continue;
    out.push_back(Copy{std::string_view(reinterpret_cast<const char*>(a.cert->Raw().data()), a.cert->Raw().size()),
                       !keysHidden,
                       std::make_shared<P11Identity>(slot, a.cert, a.id, neighbours, ctx.anchors, ctx.pins, ctx.watch)});
  }
  return {};
}

// Every initialised token of a module.
void scanModule(const ScanContext& ctx, const std::shared_ptr<Module>& mod, std::vector<Copy>& out) {
  CK_FUNCTION_LIST* f = mod->f();
  auto ids = slotsOf(f, mod->origin());
  if (!ids) return;
  for (CK_SLOT_ID id : *ids) {
    CK_TOKEN_INFO info{};
    if (!P11(f, C_GetTokenInfo, id, &info).ok()) continue;
    if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) continue;
    if (!ctx.tokens->claim(info, mod)) continue;
    if (Job::abandoned()) return;  // given up on while inside a call: touch it no more
    (void)scanSlot(ctx, mod, id, info, out);  // one bad token never hides the others
  }
}

}  // namespace certstore::pkcs11
