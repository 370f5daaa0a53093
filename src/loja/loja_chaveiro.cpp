/*
 * Provides a certificate store backed by the platform keychain. The keychain is opened lazily and
 * the identities behind listed or found certificates are remembered. `Listar` and `Buscar` fill
 * the `Identidades` map, keyed by certificate fingerprint. `Assinar` and `AssinarVarios` can only
 * sign with a certificate that one of those calls has already registered. The parent window
 * recorded by `Confirmar` or `ConfirmarPergunta` is then used both for dialogs and for the
 * signer's own PIN prompts.
 */
#include "loja/loja_chaveiro.h"

#include "loja/pedido_pin.h"

namespace kov {

LojaChaveiro::LojaChaveiro(AbrirStore abrir, ExecutorDialogo* executor) : abrir_(std::move(abrir)), executor_(executor) {}

// A failed open leaves `Chaveiro` null, so the next call tries again. With no opener at all, the
// store is never available.
bool LojaChaveiro::abrirStore() {
  if (!Chaveiro) Chaveiro = abrir_ ? abrir_() : nullptr;
  return Chaveiro != nullptr;
}

Resultado<std::vector<Certificado>> LojaChaveiro::Listar() {
  if (!abrirStore()) return falha("keychain store unavailable");
  auto ids = Chaveiro->Identities();
  if (!ids) return falha(ids.error());

  std::vector<Certificado> lista;
  lista.reserve(ids->size());
  for (auto& id : *ids) {
    if (!id) continue;
    auto crt = id->Certificate();
    if (!crt || !*crt) continue;
    auto cadeia = id->CertificateChain();
    Certificado c;
    c.Cert = *crt;
    if (cadeia) c.Cadeia = std::move(*cadeia);
    if (auto* p = dynamic_cast<certstore::ProviderNamer*>(id.get())) c.Provedor = p->ProviderName();
    // Registering here is what lets `AssinarVarios` later find the identity from the certificate
    // alone. A repeated fingerprint keeps the last identity.
    Identidades[impressao(*c.Cert)] = id;
    lista.push_back(std::move(c));
  }
  return lista;
}

std::optional<Certificado> LojaChaveiro::Buscar(std::string_view procurada) {
  Bytes sha1;
  auto digito = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
  // Accepts only 40 uppercase hex digits, decoded into 20 bytes. For example, "0A..." yields first
  // byte 0x0A, while lowercase "0a..." is refused by `digito`.
  if (procurada.size() != 40) return std::nullopt;
  for (std::size_t i = 0; i < procurada.size(); i += 2) {
    const int a = digito(procurada[i]), b = digito(procurada[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    sha1.push_back(static_cast<std::uint8_t>(a << 4 | b));
  }
  if (!abrirStore()) return std::nullopt;
  auto* achador = dynamic_cast<certstore::IdentityFinder*>(Chaveiro.get());
  // Stores that cannot search by hash never find anything here.
  if (achador == nullptr) return std::nullopt;
  std::shared_ptr<certstore::Identity> id = achador->FindIdentity(sha1);
  if (!id) return std::nullopt;
  auto crt = id->Certificate();
  // The identity is kept only when its certificate's fingerprint equals the requested text
  // exactly.
  if (!crt || !*crt || impressao(**crt) != procurada) return std::nullopt;
  Certificado c;
  c.Cert = *crt;
  if (auto* p = dynamic_cast<certstore::ProviderNamer*>(id.get())) c.Provedor = p->ProviderName();
  Identidades[std::string(procurada)] = id;
  return c;
}

Resultado<Bytes> LojaChaveiro::Assinar(const Certificado& c, BytesVista digest) {
  auto r = AssinarVarios(c, {Bytes(digest.begin(), digest.end())});
  if (!r) return falha(r.error());
  // One digest in must give exactly one signature out; any other count is treated as failure.
  if (r->size() != 1) return falha("signer gave no signature");
  return std::move(r->front());
}

Resultado<std::vector<Bytes>> LojaChaveiro::AssinarVarios(const Certificado& c, const std::vector<Bytes>& digests) {
  if (!c.Cert) return falha("certificado não encontrado");
  auto it = Identidades.find(impressao(*c.Cert));
  // The certificate must have been registered by `Listar` or `Buscar` earlier on this object.
  if (it == Identidades.end()) return falha("certificado não encontrado");
  // Held for the whole call: the signer lives inside the identity.
  const std::shared_ptr<certstore::Identity> id = it->second;

  // Sets the parent for prompts the identity shows itself, using the window recorded by the last
  // confirmation.
  if (auto* pai = dynamic_cast<certstore::PromptParent*>(id.get())) pai->SetPromptParent(janelaPai_);
  auto signer = id->Signer();
  if (!signer) return falha(signer.error());
  const certstore::SignerOpts opts{certstore::Hash::SHA256};

  // A key behind a login signs the whole batch after asking once, when it can.
  auto* lote = dynamic_cast<certstore::BatchSigner*>(*signer);
  // Batch signing may come from the signer or from the identity. An empty digest list skips it and
  // returns an empty vector from the loop below.
  if (!lote) lote = dynamic_cast<certstore::BatchSigner*>(id.get());
  if (lote && !digests.empty()) {
    auto r = lote->SignMany(digests, opts);
    return r;
  }

  std::vector<Bytes> assinaturas;
  assinaturas.reserve(digests.size());
  for (const Bytes& d : digests) {
    auto s = (*signer)->Sign(certstore::SystemRandom(), d, opts);
    // The first failure aborts the whole call, and signatures already made are dropped.
    if (!s) return falha(s.error());
    assinaturas.push_back(std::move(*s));
  }
  return assinaturas;
}

RespostaDialogo LojaChaveiro::mostrar(const std::string& titulo, const std::string& texto,
                                      const std::vector<std::string>& botoes, const std::string& padrao,
                                      const std::string& icone) {
  // Without an executor nothing is shown and a default-constructed answer is returned.
  if (executor_ == nullptr) return {};
  executor_->definirJanelaPai(janelaPai_);
  return executor_->Mostrar(titulo, texto, botoes, padrao, icone);
}

bool LojaChaveiro::Confirmar(std::uintptr_t janelaPai, const std::string& titulo, const std::string& corpo) {
  // Stored before showing so the dialog, and later signing prompts, attach to this window.
  janelaPai_ = janelaPai;
  // The refusing button is the default, so Return never confirms.
  const RespostaDialogo r = mostrar(titulo, corpo, {"Não", "Sim"}, "Não", "note");
  return r.respondido && r.resposta == "Sim";
}

bool LojaChaveiro::ConfirmarPergunta(std::uintptr_t janelaPai, const Pergunta& p) {
  janelaPai_ = janelaPai;
  const std::string confirmar = p.BotaoSim.empty() ? "Assinar" : p.BotaoSim;
  const std::string cancelar = p.BotaoNao.empty() ? "Cancelar" : p.BotaoNao;
  // Missing labels fall back to "Assinar" and "Cancelar". Cancel is the default button, and only a
  // reply equal to the confirming label counts as yes.
  const RespostaDialogo r = mostrar(p.Titulo, p.Texto(), {cancelar, confirmar}, cancelar, "caution");
  return r.respondido && r.resposta == confirmar;
}

std::unique_ptr<Loja> novaLoja(ExecutorDialogo& executor) {
  // The opener captures `executor` by reference, so the executor must outlive the returned store.
  // The keychain itself is opened on first use, not here.
  return std::make_unique<LojaChaveiro>([&executor] { return certstore::OpenDefaultStore(std::make_shared<PedidoPin>(executor), executor.Canal()); }, &executor);
}

}  // namespace kov
