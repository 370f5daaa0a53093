#pragma once
/// The store over the keychain library: lists identities, remembers them by fingerprint,
/// signs with them and asks the user through desktop dialogs.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "certstore/certstore.h"
#include "dialogo/dialogo.h"
#include "servico/loja.h"
#include "servico/pergunta.h"

namespace kov {

/// Opens the keychain store; called by the first listing.
using AbrirStore = std::function<std::shared_ptr<certstore::Store>()>;

class LojaChaveiro final : public Loja, public ConfirmadorRico, public AssinadorEmLote, public BuscadorPorImpressao {
 public:
  /// `abrir` opens the store at the first listing; `executor` shows the dialogs (nullptr:
  /// no dialog can be shown, so nothing is ever confirmed).
  explicit LojaChaveiro(AbrirStore abrir, ExecutorDialogo* executor = nullptr);

  /// Every identity the store finds whose certificate can be read, with its chain (empty
  /// when it cannot be built) and provider name; remembers each by fingerprint.
  Resultado<std::vector<Certificado>> Listar() override;
  /// The identity of one certificate when the store can find it by fingerprint alone
  /// (remembered like a listed one); nullopt otherwise.
  std::optional<Certificado> Buscar(std::string_view impressao) override;
  /// One signature (RSA PKCS#1 v1.5 over the SHA-256 digest) with the key of `c`.
  Resultado<Bytes> Assinar(const Certificado& c, BytesVista digest) override;
  /// Signatures for every digest in order, or only the first error.
  Resultado<std::vector<Bytes>> AssinarVarios(const Certificado& c, const std::vector<Bytes>& digests) override;
  /// "Não"/"Sim" dialog; true only for an answered "Sim".
  bool Confirmar(std::uintptr_t janelaPai, const std::string& titulo, const std::string& corpo) override;
  /// Cancel/confirm dialog of a prompt; true only for an answered confirm label.
  bool ConfirmarPergunta(std::uintptr_t janelaPai, const Pergunta& p) override;

  /// The keychain store; empty until the first listing opens it, then kept.
  std::shared_ptr<certstore::Store> Chaveiro;
  /// Every identity of every listing so far, under its certificate's fingerprint; an
  /// entry is replaced by a later listing of the same certificate, never removed.
  std::map<std::string, std::shared_ptr<certstore::Identity>> Identidades;

 private:
  /// Opens the store at first use; false when it cannot be opened.
  bool abrirStore();
  RespostaDialogo mostrar(const std::string& titulo, const std::string& texto, const std::vector<std::string>& botoes,
                          const std::string& padrao, const std::string& icone);

  AbrirStore abrir_;
  ExecutorDialogo* executor_;
  /// The parent window of the last confirmation: the system's own prompts of the signing
  /// that follows belong to it.
  std::uintptr_t janelaPai_ = 0;
};

/// The store the host serves with, over this platform's default keychain store; dialogs,
/// and the PIN and password prompts the store must show itself, go through `executor`.
std::unique_ptr<Loja> novaLoja(ExecutorDialogo& executor);

}  // namespace kov
