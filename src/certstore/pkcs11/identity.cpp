// An identity on a token or in an NSS database: its chain, the logins it asks the PIN for,
// and its signatures (a token's on a thread of its own, with a deadline per step).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "comum/cripto/cadeia.h"
#include "certstore/pkcs11/identity.h"
#include "certstore/pkcs11/pkcs11_store.h"
#include "comum/openssl.h"
#include "comum/cripto/resumo.h"
#include "comum/texto.h"
#include "comum/vigia_canal.h"

namespace certstore::pkcs11 {

using kov::FalhaAssinatura;

namespace {

// DER prefix of DigestInfo for each hash an RSA PKCS#1 v1.5 signature can name here.
const Bytes* digestInfoPrefix(Hash h) {
  static const Bytes sha1 = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
  static const Bytes sha256(kov::prefixoDigestInfoSha256().begin(), kov::prefixoDigestInfoSha256().end());
  static const Bytes sha384 = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
  static const Bytes sha512 = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
  switch (h) {
    case Hash::SHA1: return &sha1;
    case Hash::SHA256: return &sha256;
    case Hash::SHA384: return &sha384;
    case Hash::SHA512: return &sha512;
    default: return nullptr;
  }
}

// PKCS#11 gives ECDSA signatures as r || s; callers expect the X9.62 DER form.
kov::Resultado<Bytes> ecdsaDer(const Bytes& rs) {
  if (rs.empty() || rs.size() % 2 != 0) return kov::falha("malformed ECDSA signature from token");
  const int n = static_cast<int>(rs.size() / 2);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(rs.data(), n, nullptr);
  BIGNUM* s = BN_bin2bn(rs.data() + n, n, nullptr);
  if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return kov::falha("ECDSA signature conversion failed");
  }
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (len <= 0) return kov::falha("ECDSA signature conversion failed");
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// Token labels come from the device: cleaned like any outside text shown in a dialog.
constexpr std::size_t kLabelLimit = 64;
// Prompts shown, in all, for one login while the entry keeps coming back empty.
constexpr int kPinRequests = 3;

std::string pinPrompt(Origin o, const std::string& label, CK_FLAGS flags, bool afterEmpty) {
  std::string t = o == Origin::Database
                      ? "Digite a senha do banco de certificados do navegador para assinar."
                      : "Digite o PIN do token ou cartão \"" + kov::textoSeguro(label, kLabelLimit) +
                            "\" para assinar.";
  if (afterEmpty) {
    t += o == Origin::Database ? "\n\nA senha não pode ficar vazia." : "\n\nO PIN não pode ficar vazio.";
  }
  if (flags & CKF_USER_PIN_FINAL_TRY) {
    t += "\n\nAtenção: esta é a última tentativa antes de o PIN ser bloqueado.";
  } else if (flags & CKF_USER_PIN_COUNT_LOW) {
    t += "\n\nAtenção: restam poucas tentativas antes de o PIN ser bloqueado.";
  }
  return t;
}

constexpr const char* kKeyNotFound = "private key not found";

// The error of a login that went through and found no private key for the certificate.
bool keyNotFound(const kov::Erro& e) {
  return dynamic_cast<const TokenError*>(e.get()) != nullptr && e->Error() == kKeyNotFound;
}

}  // namespace

P11Identity::P11Identity(std::shared_ptr<Slot> slot, CertX509 cert, Bytes id,
                         std::shared_ptr<const std::vector<CertX509>> neighbours,
                         std::shared_ptr<TrustAnchors> anchors, std::shared_ptr<PinSource> pins,
                         const kov::CanalVigiado* watch)
    : slot_(std::move(slot)),
      cert_(std::move(cert)),
      id_(std::move(id)),
      neighbours_(std::move(neighbours)),
      anchors_(std::move(anchors)),
      pins_(std::move(pins)),
      watch_(watch),
      origin_(slot_->origin),
      provider_(slot_->origin == Origin::Database ? std::string(kDatabaseProvider)
                                                  : slot_->label + kTokenProviderSuffix) {}

Result<CertX509> P11Identity::Certificate() { return cert_; }

namespace {

void prepareCandidates(ChainCache& cache, const std::vector<CertX509>* neighbours) {
  cache.ready = true;
  cache.reusable = true;
  if (neighbours == nullptr) return;
  for (const CertX509& n : *neighbours) {
    if (n->EhCA()) {
      cache.candidates.push_back(n);
      continue;
    }
    // An end-entity certificate is an issuer only by a name clash; then every chain is
    // built on its own, as OpenSSL would pick.
    for (const CertX509& m : *neighbours) {
      if (m->EmissorTemNomeDe(*n)) {
        cache.candidates.push_back(n);
        cache.reusable = false;
        break;
      }
    }
  }
}

}  // namespace

Result<std::vector<CertX509>> P11Identity::CertificateChain() {
  if (chain_) return *chain_;
  std::shared_ptr<ChainCache> cache = slot_ ? slot_->chains : std::make_shared<ChainCache>();
  std::lock_guard<std::mutex> lock(cache->m);
  if (!cache->ready) prepareCandidates(*cache, neighbours_.get());
  // Which certificate OpenSSL takes as the issuer depends only on what the key holds,
  // and the chain above that issuer does not depend on this certificate at all.
  const std::string& issuerKey = cert_->ChaveDoEmissor();
  const bool reuse = cache->reusable && !issuerKey.empty();
  if (reuse) {
    if (auto it = cache->tails.find(issuerKey); it != cache->tails.end()) {
      std::vector<CertX509> chain{cert_};
      chain.insert(chain.end(), it->second.begin(), it->second.end());
      chain_ = chain;
      return chain;
    }
  }
  // The same chain without OpenSSL's verifier, where it is certain what that would build.
  if (cache->reusable) {
    auto simple = kov::cadeiaSimples(cert_, cache->candidates, [this](const kov::CertificadoX509& c) { return anchors_->mayHoldIssuerOf(c); });
    if (simple) {
      if (reuse) cache->tails.emplace(issuerKey, std::vector<CertX509>(simple->begin() + 1, simple->end()));
      chain_ = *simple;
      return *simple;
    }
  }
  X509_STORE* anchors = anchors_->get();
  if (anchors == nullptr) return kov::falha("X509_STORE_new failed");
  X509* leaf = cert_->ObjetoX509();
  if (leaf == nullptr) return kov::falha("certificate not readable by OpenSSL");
  kov::ssl::PilhaPtr untrusted(sk_X509_new_null());
  if (!untrusted) return kov::falha("sk_X509_new_null failed");
  for (const CertX509& n : cache->candidates) {
    X509* x = n != cert_ ? n->ObjetoX509() : nullptr;
    if (x != nullptr) sk_X509_push(untrusted.get(), x);  // borrowed, not freed by the stack
  }
  kov::ssl::VerificacaoPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), anchors, leaf, untrusted.get()) != 1) {
    return kov::falha("X509_STORE_CTX_init failed");
  }
  // The verdict does not matter: the chain as far as it could be built is what callers show.
  (void)X509_verify_cert(ctx.get());
  kov::ssl::PilhaDonaPtr built(X509_STORE_CTX_get1_chain(ctx.get()));
  std::vector<CertX509> chain;
  if (built) {
    for (int i = 0; i < sk_X509_num(built.get()); ++i) {
      CertX509 c = chainMember(sk_X509_value(built.get(), i), cache->candidates);
      if (!c) return kov::falha("nil certificate in chain");
      chain.push_back(std::move(c));
    }
  }
  if (reuse && !chain.empty() && chain.front() == cert_) cache->tails.emplace(issuerKey, std::vector<CertX509>(chain.begin() + 1, chain.end()));
  chain_ = chain;
  return chain;
}

CertX509 P11Identity::chainMember(X509* x, const std::vector<CertX509>& candidates) {
  // The chain is made of the very objects it was built from: this certificate, those
  // beside it on its token or database that may issue (parsed once per listing, shared
  // by every identity there), or the trust anchors (parsed once per store).
  if (x == cert_->ObjetoX509()) return cert_;
  for (const CertX509& n : candidates) {
    if (n->ObjetoX509() == x) return n;
  }
  return anchors_->parsed(x);
}

void P11Identity::Close() {
  slot_.reset();
  for (auto& a : alternates_) a->Close();
}

std::string P11Identity::place() const {
  if (!slot_) return origin_ == Origin::Database ? "database" : "";
  // One database per slot and label (databases past the slots there are share slots).
  if (origin_ == Origin::Database) return "database\n" + std::to_string(slot_->id) + "\n" + slot_->label;
  return "token\n" + slot_->label + "\n" + slot_->serial;
}

void P11Identity::addAlternate(std::shared_ptr<P11Identity> other) { alternates_.push_back(std::move(other)); }

Result<void> P11Identity::Delete() { return kov::falha("delete not supported: this store is read-only"); }

Result<certstore::Signer*> P11Identity::Signer() {
  if (!slot_) return kov::falha("identity closed");
  return static_cast<certstore::Signer*>(this);
}

PublicKey P11Identity::Public() { return ownPublicKey(cert_); }

std::string P11Identity::ProviderName() { return provider_; }

Result<Bytes> P11Identity::Sign(RandomSource&, BytesVista digest, const SignerOpts& opts) {
  auto r = SignMany({Bytes(digest.begin(), digest.end())}, opts);
  if (!r) return kov::falha(r.error());
  return std::move(r->front());
}

// ---------------------------------------------------------------- login

namespace {

// The most a module may make us allocate for one signature (an RSA key of 131072 bits).
constexpr CK_ULONG kMaxSignatureSize = 16384;

// A call that waits for nobody but the token: past this, the token is taken for gone.
constexpr auto kSigningStepLimit = std::chrono::seconds(10);
// What may be cancelled on a card whose request nobody waits for any more gets this long
// before the host ends anyway: a module busy with its reader may never let go.
constexpr auto kCancelLimit = std::chrono::seconds(1);

constexpr const char* kPinPadNotice = "Digite o PIN no teclado do leitor do cartão.";

// The request was answered while its thread was busy: nothing more is done for it.
kov::Erro answered(Origin origin) {
  return tokenError("request already answered", FalhaAssinatura::TokenAusente, origin);
}

// Whether the token has left its slot, as the slot itself tells (a reader that is gone
// with its token, as a USB token is, counts as empty).
bool tokenGone(CK_FUNCTION_LIST* f, CK_SLOT_ID slot) {
  CK_SLOT_INFO info{};
  const Rv r = P11(f, C_GetSlotInfo, slot, &info);
  if (!r.ok()) return rvFailure(r.rv) == FalhaAssinatura::TokenAusente;
  return (info.flags & CKF_TOKEN_PRESENT) == 0;
}

// A reader stack learns that a card was pulled at its next look at the reader (pcscd polls
// a few times a second), so the call the pull broke can fail before the slot says the card
// is gone. A failure the module could not name gets this long for the slot to catch up.
constexpr auto kReaderNotice = std::chrono::milliseconds(1500);
constexpr auto kReaderNoticeStep = std::chrono::milliseconds(100);

bool unnamed(const kov::Erro& e) {
  const auto* c = kov::buscar<kov::Classificavel>(e);
  return c == nullptr || c->Classificar().first.empty();
}

// A card pulled out mid-request comes back from a real reader stack as whatever its
// driver makes of it (CKR_GENERAL_ERROR, CKR_DEVICE_ERROR, ...): after a failed call the
// slot says whether the token is still there, and a missing token is said as such.
kov::Erro afterFailure(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, kov::Erro e, Origin origin) {
  const auto until = std::chrono::steady_clock::now() + (unnamed(e) ? kReaderNotice : std::chrono::milliseconds(0));
  for (;;) {
    if (!Job::step()) return e;
    if (tokenGone(f, slot)) break;
    if (std::chrono::steady_clock::now() >= until) return e;
    std::this_thread::sleep_for(kReaderNoticeStep);
  }
  return tokenError(e->Error() + " (token no longer in its slot)", FalhaAssinatura::TokenAusente, origin);
}

// Asks for the PIN (or the database password); the answer goes into `pin`. An empty
// entry never reaches C_Login (on a card it would cost one of the few tries): the prompt
// comes back saying so, up to kPedidosDePin prompts in all, then counts as refused.
Result<void> askPin(PinSource* pins, Origin origin, const std::string& label, CK_FLAGS flags,
                    kov::Segredo& pin) {
  if (pins == nullptr) return kov::falha(tokenError("PIN entry unavailable", FalhaAssinatura::Recusado, origin));
  for (int request = 0; request < kPinRequests; ++request) {
    if (!Job::interactive()) return kov::falha(answered(origin));
    SecretAnswer answer = pins->AskSecret("KOV Assinador", pinPrompt(origin, label, flags, request > 0));
    if (answer.state == SecretAnswer::State::Cancelled) {
      return kov::falha(tokenError("PIN entry cancelled", FalhaAssinatura::Recusado, origin));
    }
    if (answer.state != SecretAnswer::State::Typed) {
      return kov::falha(tokenError("PIN entry unavailable", FalhaAssinatura::Recusado, origin));
    }
    if (!answer.value.vazio()) {
      pin = std::move(answer.value);
      return {};
    }
  }
  return kov::falha(tokenError("PIN entry left empty", FalhaAssinatura::Recusado, origin));
}

// Ends what can be ended on the card of a request nobody waits for any more: the session
// (which some modules take as a cancel of the keypad wait) and, when we opened the module,
// the module itself. Bounded by kCancelLimit; the module may be stuck with its reader.
void cancelOnCard(const std::shared_ptr<Module>& module, CK_SESSION_HANDLE h) {
  auto cancel = Job::start([module, h] {
    (void)P11(module->f(), C_CloseSession, h);
    if (module->finalisedHere()) (void)P11(module->f(), C_Finalize, nullptr);
  });
  (void)cancel->waitUntil(Job::Clock::now() + kCancelLimit);
}

// C_Login with the PIN typed into the dialog (the person is done: an ordinary step, with
// its limit), or on the reader's keypad (NULL PIN) while a notice says so (waits for the
// person: no step limit). Nothing when the request was answered before the call started.
std::optional<Rv> login(const Slot& slot, CK_SESSION_HANDLE h, CK_USER_TYPE who, bool pinPad,
                        const kov::Segredo& pin, PinSource* pins, const kov::CanalVigiado* watch) {
  CK_FUNCTION_LIST* f = slot.module->f();
  if (pinPad) {
    if (!Job::interactive()) return std::nullopt;
    std::unique_ptr<OpenNotice> notice;
    if (pins != nullptr) notice = pins->ShowNotice("KOV Assinador", kPinPadNotice);
    // The browser may go while the person is at the keypad. Then nothing more happens for
    // this request: no step starts, the notice closes, what can be cancelled on the card
    // is, and the host ends. `notice` is touched there only while this thread is still in
    // C_Login or waits for the watch to end.
    kov::Vigia watcher(watch, [job = Job::current(), &notice, module = slot.module, h] {
      if (job) job->abandon();
      notice.reset();
      cancelOnCard(module, h);
    });
    return P11(f, C_Login, h, who, nullptr, 0);  // the watch ends, then the notice closes
  }
  if (!Job::step()) return std::nullopt;
  // An empty PIN still goes as a (zero-length) PIN: NULL would ask for the keypad.
  static CK_UTF8CHAR empty = 0;
  CK_UTF8CHAR_PTR p = pin.vazio() ? &empty : reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.dados()));
  return P11(f, C_Login, h, who, p, static_cast<CK_ULONG>(pin.tamanho()));
}

}  // namespace

Result<void> P11Identity::logIn(Session& s, const CK_TOKEN_INFO& info, const Slot& slot, kov::Segredo& pin) {
  CK_FUNCTION_LIST* f = slot.module->f();
  if (!Job::step()) return kov::falha(answered(origin_));
  CK_SESSION_INFO si{};
  if (P11(f, C_GetSessionInfo, s.handle(), &si).ok() &&
      (si.state == CKS_RO_USER_FUNCTIONS || si.state == CKS_RW_USER_FUNCTIONS)) {
    return {};
  }
  // A database without a password, or a token whose keys need no PIN.
  if ((info.flags & CKF_LOGIN_REQUIRED) == 0 || (info.flags & CKF_USER_PIN_INITIALIZED) == 0) return {};
  if (info.flags & CKF_USER_PIN_LOCKED) return kov::falha(tokenError("user PIN locked", FalhaAssinatura::PinBloqueado, origin_));
  // Nobody is asked for the PIN of a card that was pulled out since the listing.
  if (!Job::step()) return kov::falha(answered(origin_));
  if (tokenGone(f, slot.id)) return kov::falha(tokenError("token no longer in its slot", FalhaAssinatura::TokenAusente, origin_));

  const bool pinPad = (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
  if (!pinPad) {
    if (auto r = askPin(pins_.get(), origin_, slot.label, info.flags, pin); !r) return r;
  }
  const auto r = login(slot, s.handle(), CKU_USER, pinPad, pin, pins_.get(), watch_);
  if (!r) return kov::falha(answered(origin_));
  if (r->rv == CKR_USER_ALREADY_LOGGED_IN || r->ok()) {
    s.markLoggedIn();
    return {};
  }
  return kov::falha(afterFailure(f, slot.id, r->error(origin_), origin_));
}

Result<void> P11Identity::logInForKey(CK_SESSION_HANDLE h, const CK_TOKEN_INFO& info, const Slot& slot,
                                      kov::Segredo& pin) {
  CK_FUNCTION_LIST* f = slot.module->f();
  const bool pinPad = (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
  // The session was logged in by someone else: the PIN is asked for here, still once.
  if (!pinPad && pin.vazio()) {
    if (!Job::step()) return kov::falha(answered(origin_));
    if (tokenGone(f, slot.id)) {
      return kov::falha(tokenError("token no longer in its slot", FalhaAssinatura::TokenAusente, origin_));
    }
    if (auto r = askPin(pins_.get(), origin_, slot.label, info.flags, pin); !r) return r;
  }
  const auto r = login(slot, h, CKU_CONTEXT_SPECIFIC, pinPad, pin, pins_.get(), watch_);
  if (!r) return kov::falha(answered(origin_));
  if (r->ok() || r->rv == CKR_USER_ALREADY_LOGGED_IN) return {};
  return kov::falha(afterFailure(f, slot.id, r->error(origin_), origin_));
}

// ---------------------------------------------------------------- signing

Result<std::vector<Bytes>> P11Identity::SignMany(const std::vector<Bytes>& digests, const SignerOpts& opts) {
  auto r = signHere(digests, opts);
  // A database with a password shows no keys before login, nor does a token: the copy
  // chosen at listing time may turn out to have none. The key may be with another copy.
  for (std::size_t i = 0; !r && i < alternates_.size() && keyNotFound(r.error()); ++i) {
    r = alternates_[i]->signHere(digests, opts);
  }
  return r;
}

Result<std::vector<Bytes>> P11Identity::signHere(const std::vector<Bytes>& digests, const SignerOpts& opts) {
  if (!slot_) return kov::falha("identity closed");
  const int size = DigestSize(opts.hash);
  if (size < 0) return kov::falha("crypto: Size of unknown hash function");
  for (const Bytes& d : digests) {
    if (static_cast<int>(d.size()) != size) return kov::falha("bad digest for hash");
  }
  const kov::TipoChave keyType = cert_->TipoDaChave();
  if (keyType != kov::TipoChave::RSA && keyType != kov::TipoChave::EC) return kov::falha("unsupported key type");
  if (digestInfoPrefix(opts.hash) == nullptr) return kov::falha("unsupported hash algorithm");
  if (digests.empty()) return std::vector<Bytes>{};
  if (slot_->module->busy()) {
    return kov::falha(tokenError("token still inside a call that did not return", FalhaAssinatura::TokenAusente, origin_));
  }

  // NSS's software token reaches no device and answers without waiting on one: it is driven from
  // the request's thread, as the listing reads the databases there, with no thread set up
  // and taken down around each request; the channel is looked at before each signature
  // instead (signOnToken). (A password it asks for is a dialog, which watches the channel
  // itself.)
  if (slot_->module->origin() == Origin::Database) {
    if (slot_->module->beforeUse) {
      if (auto r = slot_->module->beforeUse(slot_->id, slot_->label); !r) return kov::falha(r.error());
    }
    return signOnToken(*slot_, digests, opts.hash);
  }

  // A token is driven from a thread of its own. What waits for the person (the PIN
  // dialog, the reader's keypad) may take as long as the person does; any other call
  // that takes longer than the limit means the token is gone, and the answer goes out
  // without it. The thread keeps the identity and the slot alive and, once abandoned,
  // starts nothing more: every step asks first, under the lock the waiter gives up under.
  auto outcome = std::make_shared<std::optional<Result<std::vector<Bytes>>>>();
  auto job = Job::start([self = shared_from_this(), slot = slot_, digests, hash = opts.hash, outcome] {
    *outcome = self->signOnToken(*slot, digests, hash);
  });
  slot_->module->signing = job;
  // A browser gone meanwhile (nobody left to read the answer) ends the request where it
  // stands: no further step starts, the thread is given a moment to close its session
  // (and, at the keypad, to cancel what it can there), and the host ends as it does
  // during a dialog.
  kov::Vigia watcher(watch_, [job] {
    job->abandon();
    (void)job->waitUntil(Job::Clock::now() + kCancelLimit + std::chrono::milliseconds(500));
  });
  if (!job->waitWithStepLimit(kSigningStepLimit)) {
    return kov::falha(tokenError("token did not answer in 10 s", FalhaAssinatura::TokenAusente, origin_));
  }
  return std::move(**outcome);
}

Result<std::vector<Bytes>> P11Identity::signOnToken(const Slot& slot, const std::vector<Bytes>& digests, Hash hash) {
  const kov::TipoChave keyType = cert_->TipoDaChave();
  const Bytes* prefix = digestInfoPrefix(hash);

  // One request, one session: open, log in, sign everything, log out, close.
  CK_FUNCTION_LIST* f = slot.module->f();
  CK_TOKEN_INFO info{};
  if (!Job::step()) return kov::falha(answered(origin_));
  if (Rv r = P11(f, C_GetTokenInfo, slot.id, &info); !r.ok()) return kov::falha(r.error(origin_));
  if (trimmed(info.serialNumber, sizeof info.serialNumber) != slot.serial) {
    return kov::falha(tokenError("another token is in the slot", FalhaAssinatura::TokenAusente, origin_));
  }
  CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
  if (!Job::step()) return kov::falha(answered(origin_));
  if (Rv r = P11(f, C_OpenSession, slot.id, CKF_SERIAL_SESSION, nullptr, nullptr, &h); !r.ok()) {
    return kov::falha(r.error(origin_));
  }
  Session session(f, h);
  // The PIN typed for this request, kept for the keys that want it at every signature,
  // and wiped when the request's signing ends.
  kov::Segredo pin;
  if (auto r = logIn(session, info, slot, pin); !r) return kov::falha(r.error());

  if (!Job::step()) return kov::falha(answered(origin_));
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE keyTemplate[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                           {CKA_ID, id_.empty() ? nullptr : id_.data(), static_cast<CK_ULONG>(id_.size())}};
  auto keyHandles = findAll(f, h, keyTemplate, 2, origin_);
  if (!keyHandles) return kov::falha(afterFailure(f, slot.id, keyHandles.error(), origin_));
  if (keyHandles->empty()) return kov::falha(tokenError(kKeyNotFound, FalhaAssinatura::ChaveAusente, origin_));
  const CK_OBJECT_HANDLE keyHandle = keyHandles->front();
  std::vector<Bytes> attribute;
  if (!Job::step()) return kov::falha(answered(origin_));
  const bool everySignature = readAttributes(f, h, keyHandle, {CKA_ALWAYS_AUTHENTICATE}, attribute).ok() &&
                              attribute[0].size() == sizeof(CK_BBOOL) && attribute[0][0] == CK_TRUE;

  CK_MECHANISM mechanism{keyType == kov::TipoChave::RSA ? CKM_RSA_PKCS : CKM_ECDSA, nullptr, 0};
  // The signature's size: an RSA modulus read from the certificate's bytes, or what the
  // decoded key says (decoding costs OpenSSL's provider set-up: only when needed).
  std::size_t size = cert_->ModuloRsa().size();
  if (size == 0) {
    EVP_PKEY* pub = cert_->ChavePublica();
    size = pub != nullptr && EVP_PKEY_get_size(pub) > 0 ? static_cast<std::size_t>(EVP_PKEY_get_size(pub)) : 512;
  }
  Bytes buf(size);
  Bytes data;
  std::vector<Bytes> signatures;
  signatures.reserve(digests.size());
  for (const Bytes& d : digests) {
    if (keyType == kov::TipoChave::RSA) {
      data = *prefix;
      data.insert(data.end(), d.begin(), d.end());
    } else {
      data = d;
    }
    if (!Job::step()) return kov::falha(answered(origin_));
    // Nobody left to read the answer: no further signature, on the database path as a
    // token's watch ends a token's batch.
    if (slot.module->origin() == Origin::Database && watch_ != nullptr && watch_->conferir()) {
      return kov::falha(answered(origin_));
    }
    if (Rv r = P11(f, C_SignInit, h, &mechanism, keyHandle); !r.ok()) {
      return kov::falha(afterFailure(f, slot.id, r.error(origin_), origin_));
    }
    if (everySignature) {
      if (auto r = logInForKey(h, info, slot, pin); !r) return kov::falha(r.error());
    }
    CK_ULONG n = static_cast<CK_ULONG>(buf.size());
    if (!Job::step()) return kov::falha(answered(origin_));
    Rv r = P11(f, C_Sign, h, data.data(), static_cast<CK_ULONG>(data.size()), buf.data(), &n);
    if (r.rv == CKR_BUFFER_TOO_SMALL) {
      // The operation stays active after this answer; n now holds the size needed. No
      // key has a signature anywhere near the ceiling: past it the module is broken.
      if (n > kMaxSignatureSize) {
        return kov::falha(tokenError("C_Sign: signature length out of range (" + std::to_string(n) + ")", std::nullopt, origin_));
      }
      buf.resize(n);
      if (!Job::step()) return kov::falha(answered(origin_));
      r = P11(f, C_Sign, h, data.data(), static_cast<CK_ULONG>(data.size()), buf.data(), &n);
    }
    if (!r.ok()) return kov::falha(afterFailure(f, slot.id, r.error(origin_), origin_));
    n = std::min<CK_ULONG>(n, static_cast<CK_ULONG>(buf.size()));  // never past what we own
    Bytes sig(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (keyType == kov::TipoChave::EC) {
      auto der = ecdsaDer(sig);
      if (!der) return kov::falha(der.error());
      sig = std::move(*der);
    }
    signatures.push_back(std::move(sig));
  }
  // Logging out and closing the session, as `session` goes, are ordinary steps; they run
  // even for a request already answered.
  (void)Job::step();
  return signatures;
}

}  // namespace certstore::pkcs11
