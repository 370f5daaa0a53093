#pragma once
/// Real key holders for tests: SoftHSM2 tokens and NSS databases in temporary folders,
/// and a scripted PIN dialog.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apoio/fabrica_certificados.h"
#include "apoio/processo.h"
#include "dialogo/dialogo.h"

namespace kov::teste {

/// Library of SoftHSM2 as Debian installs it.
inline constexpr const char* kSoftHSM = "/usr/lib/softhsm/libsofthsm2.so";

/// A temporary folder, removed with everything in it.
class PastaTemp {
 public:
  PastaTemp();
  ~PastaTemp();
  PastaTemp(const PastaTemp&) = delete;
  PastaTemp& operator=(const PastaTemp&) = delete;
  const std::filesystem::path& caminho() const { return p_; }

 private:
  std::filesystem::path p_;
};

/// SoftHSM2 configuration of its own folder, pointed at by SOFTHSM2_CONF in this test
/// process. Tokens are made with softhsm2-util; objects are written in-process.
class SoftHSM {
 public:
  SoftHSM();
  /// Initialises a token in the next free slot.
  void novoToken(const std::string& rotulo, const std::string& pin);
  /// Writes the certificate (and, when `comChave`, its private key) with CKA_ID `id`.
  void importar(const std::string& rotulo, const std::string& pin, const CertTeste& c, const Bytes& id,
                bool comChave = true);
  /// Writes many at once (one login).
  void importarVarios(const std::string& rotulo, const std::string& pin,
                      const std::vector<std::pair<CertTeste, Bytes>>& itens, bool comChave = true);
  /// Folder holding the token folders.
  std::filesystem::path pastaTokens() const { return pasta_.caminho() / "tokens"; }

 private:
  PastaTemp pasta_;
};

/// An NSS database (cert9.db/key4.db) made with certutil and pk12util.
class BancoNSS {
 public:
  /// An empty database; `senha` empty: no password.
  explicit BancoNSS(const std::string& senha = "");
  std::string pasta() const { return pasta_.caminho().string(); }
  /// Adds certificate + key (through a PKCS#12 file).
  void importarIdentidade(const CertTeste& c, const std::string& apelido);
  /// Adds a certificate alone; `confianca` as certutil's -t ("C,," for a CA).
  void importarCertificado(const CertTeste& c, const std::string& apelido, const std::string& confianca = ",,");

 private:
  PastaTemp pasta_;
  std::string senha_;
};

/// Scripted PIN dialog: each request takes the next answer (Indisponivel when none left)
/// and is recorded.
class DialogoFalso final : public ExecutorDialogo {
 public:
  struct Resposta {
    RespostaSegredo::Estado estado;
    std::string pin;
  };
  std::deque<Resposta> respostas;
  std::vector<std::pair<std::string, std::string>> pedidos;  ///< (title, text) of each request
  bool temTela = true;

  void digitar(const std::string& pin) { respostas.push_back({RespostaSegredo::Estado::Digitado, pin}); }
  void cancelar() { respostas.push_back({RespostaSegredo::Estado::Cancelado, ""}); }
  void indisponivel() { respostas.push_back({RespostaSegredo::Estado::Indisponivel, ""}); }

  RespostaDialogo Mostrar(const std::string&, const std::string&, const std::vector<std::string>&,
                          const std::string&, const std::string&) override {
    return {};
  }
  RespostaSegredo PedirSegredo(const std::string& titulo, const std::string& texto) override;
  bool Disponivel() override { return temTela; }

  /// Notices left open: "abre <title>|<text>" and "fecha", each followed by " " and what
  /// `estado` says at that moment (e.g. how many logins a card has seen).
  std::vector<std::string> avisos;
  std::function<std::string()> estado = [] { return std::string(); };
  std::unique_ptr<AvisoAberto> AbrirAviso(const std::string& titulo, const std::string& texto) override;
};

/// Verifies an RSA PKCS#1 v1.5 or ECDSA (DER) SHA-256 signature over `digest`.
bool verificar(EVP_PKEY* pub, BytesVista digest, BytesVista assinatura);

}  // namespace kov::teste
