#pragma once
/// Scripted fake stores: each test says what the next calls give and checks afterwards
/// what was called. Four variants: plain, with the rich confirmation, with batch signing,
/// and with both.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apoio/fabrica_certificados.h"
#include "comum/erro.h"
#include "servico/loja.h"
#include "servico/pergunta.h"

namespace kov::teste {

/// Plain store: Listar, Confirmar, Assinar.
class LojaFalsa : public Loja {
 public:
  // --- script ---
  std::vector<Certificado> certificados;  ///< what Listar gives
  Erro erroListar;                        ///< when set, Listar fails with it
  bool resposta = true;                   ///< answer of Confirmar / ConfirmarPergunta
  /// Signing call number (0-based, counting every digest signed in this store, in
  /// Assinar and AssinarVarios alike) that fails with `erroAssinatura`.
  std::optional<std::size_t> falharNaAssinatura;
  Erro erroAssinatura;
  /// Signing call numbers whose signature is made with another key.
  std::vector<std::size_t> outraChaveNa;
  /// Signing call numbers whose signature loses its last byte.
  std::vector<std::size_t> truncarNa;
  /// Replaces the whole signing step when set.
  std::function<Resultado<Bytes>(const Certificado&, BytesVista)> assinador;

  // --- record ---
  int chamadasListar = 0;
  int chamadasConfirmar = 0;  ///< Confirmar only
  int perguntasFeitas = 0;    ///< Confirmar and ConfirmarPergunta
  std::vector<std::uintptr_t> janelas;
  std::string tituloRecebido;
  std::string corpoRecebido;
  std::vector<Bytes> digestsAssinados;  ///< every digest the store was asked to sign
  int chamadasAssinar = 0;

  /// Registers the private key that signs for `c` (looked up by fingerprint).
  void guardarChave(const CertX509& c, Chave k);
  /// Adds a certificate entry and its key.
  void adicionar(const CertTeste& c, std::vector<CertX509> cadeia = {}, std::string provedor = "Loja de Teste");
  /// True when nothing but Listar was called (no question, no signature).
  bool soListou() const { return perguntasFeitas == 0 && digestsAssinados.empty(); }

  Resultado<Bytes> Assinar(const Certificado& c, BytesVista digest) override;
  bool Confirmar(std::uintptr_t janelaPai, const std::string& titulo, const std::string& corpo) override;
  Resultado<std::vector<Certificado>> Listar() override;

 protected:
  /// One signature as scripted (shared by Assinar and AssinarVarios).
  Resultado<Bytes> assinarUm(const Certificado& c, BytesVista digest);

 private:
  std::map<std::string, Chave> chaves_;
  std::size_t contador_ = 0;
};

/// Store that shows the structured prompt itself.
class LojaFalsaRica : public LojaFalsa, public ConfirmadorRico {
 public:
  int chamadasConfirmarPergunta = 0;
  std::optional<Pergunta> perguntaRecebida;
  bool ConfirmarPergunta(std::uintptr_t janelaPai, const Pergunta& p) override;
};

/// Batch behaviour shared by the two batch variants.
class LoteFalso : public AssinadorEmLote {
 public:
  int chamadasAssinarVarios = 0;
  /// Signatures added (> 0: repeats of the last one) or removed (< 0) from the answer.
  int sobraNoLote = 0;
  Resultado<std::vector<Bytes>> AssinarVarios(const Certificado& c, const std::vector<Bytes>& digests) override;

 protected:
  virtual Resultado<Bytes> um(const Certificado& c, BytesVista d) = 0;
};

/// Store with batch signing.
class LojaFalsaLote : public LojaFalsa, public LoteFalso {
 public:
 protected:
  Resultado<Bytes> um(const Certificado& c, BytesVista d) override { return assinarUm(c, d); }
};

/// Store with both the rich confirmation and batch signing.
class LojaFalsaCompleta : public LojaFalsaRica, public LoteFalso {
 public:
 protected:
  Resultado<Bytes> um(const Certificado& c, BytesVista d) override { return assinarUm(c, d); }
};

}  // namespace kov::teste
