/*
 * Builds the temporary home of a black-box run, the shared NSS database of test identities, and
 * the expected host answers and dialog kinds of card scenarios. Casa creates its folders and the
 * SoftHSM2 configuration in its constructor, and ambiente() hands their paths to the child.
 * BancoDeTeste is built once per process through unico(), so every suite sees the same
 * certificates and database.
 */
#include "apoio_caixa_preta.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kov::caixa {

Casa::Casa() {
  home_ = pasta_.caminho() / "home";
  dialogos_ = pasta_.caminho() / "dialogos";
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(pasta_.caminho() / "tokens");
  softhsm_ = pasta_.caminho() / "softhsm2.conf";
  // The configuration file is written once here; the child finds it only through SOFTHSM2_CONF
  // from ambiente().
  std::ofstream(softhsm_) << "directories.tokendir = " << (pasta_.caminho() / "tokens").string()
                          << "\nobjectstore.backend = file\nlog.level = ERROR\n";
}

std::vector<std::pair<std::string, std::string>> Casa::ambiente() const {
  return {{"HOME", home_.string()}, {"KOV_TESTE_DIALOGOS", dialogos_.string()}, {"SOFTHSM2_CONF", softhsm_.string()}};
}

void Casa::usarBanco(const std::string& pasta) const {
  std::filesystem::create_directories(home_ / ".pki");
  // create_directory_symlink throws if home/.pki/nssdb already exists, so usarBanco works once per
  // Casa.
  std::filesystem::create_directory_symlink(pasta, home_ / ".pki" / "nssdb");
}

BancoDeTeste::BancoDeTeste() {
  using teste::Algoritmo;
  using teste::Opcoes;
  Opcoes folha;
  folha.sujeito = {{"C", "BR"}, {"O", "Empresa de Teste"}, {"CN", kTitular}};
  folha.usoChave = 1 | 2;  // digitalSignature, contentCommitment
  folha.chave = teste::chaveFixa(Algoritmo::RSA, 1);
  folha.serie = 10;
  cadeia = teste::novaCadeia(folha, "ICP-Brasil de Teste");

  Opcoes o;
  o.sujeito = {{"CN", "Titular Vencido"}};
  // Validity from two years ago to one day ago, counted in seconds, so the certificate has already
  // expired.
  o.naoAntes = teste::agora() - 2 * 365 * 86400;
  o.naoDepois = teste::agora() - 86400;
  o.chave = teste::chaveFixa(Algoritmo::RSA, 2);
  o.serie = 11;
  vencido = teste::emitir(o, &cadeia.intermediario);

  // Resetting every option keeps the previous certificate's validity window from carrying into the
  // next one.
  o = {};
  o.sujeito = {{"CN", "Titular Curva Eliptica"}};
  o.algoritmo = Algoritmo::EC;
  o.chave = teste::chaveFixa(Algoritmo::EC, 3);
  o.serie = 12;
  ec = teste::emitir(o, &cadeia.intermediario);

  o = {};
  o.sujeito = {{"O", "AC Propria"}, {"CN", "AC Com Chave"}};
  o.ca = true;
  o.usoChave = 1 | 32 | 64;  // digitalSignature, keyCertSign, cRLSign
  o.chave = teste::chaveFixa(Algoritmo::RSA, 4);
  o.serie = 13;
  // Unlike the three identities above, emitted without the intermediate as issuer.
  ca = teste::emitir(o);

  banco.importarCertificado(cadeia.raiz, "raiz", "C,,");
  banco.importarCertificado(cadeia.intermediario, "intermediaria", ",,");
  banco.importarIdentidade(cadeia.folha, "titular");
  banco.importarIdentidade(vencido, "vencido");
  banco.importarIdentidade(ec, "curva");
  banco.importarIdentidade(ca, "ac-com-chave");
}

const BancoDeTeste& BancoDeTeste::unico() {
  // Function-local static: built on the first call, then the same object for the rest of the
  // process.
  static const BancoDeTeste b;
  return b;
}

std::string respostaDoCartao(std::string_view codigo) {
  struct Resposta {
    std::string_view codigo, erro;
  };
  static constexpr Resposta kRespostas[] = {
      {"recusado", "A digitação do PIN foi cancelada. Nada foi assinado."},
      {"pin_incorreto", "PIN incorreto. Atenção: depois de algumas tentativas erradas o token é bloqueado."},
      {"pin_bloqueado", "O PIN do token está bloqueado. Desbloqueie com o PUK no programa do fabricante."},
      {"token_ausente", "O token ou cartão não foi encontrado. Conecte-o e tente de novo."},
  };
  for (const auto& r : kRespostas) {
    if (r.codigo == codigo) {
      // For "pin_incorreto" this gives {"ok":false,"erro":"PIN incorreto.
      // ...","codigo":"pin_incorreto"}.
      return R"({"ok":false,"erro":")" + std::string(r.erro) + R"(","codigo":")" + std::string(codigo) + R"("})";
    }
  }
  // An unknown code is a non-fatal test failure, and the empty answer makes the caller's
  // comparison fail too.
  ADD_FAILURE() << "no answer known for code " << codigo;
  return "";
}

// For dialogosPin 2 and avisos 1 this gives {"--question","--entry","--entry","--info"}.
std::vector<std::string> dialogosDoCartao(int dialogosPin, int avisos) {
  std::vector<std::string> r{"--question"};
  r.insert(r.end(), static_cast<std::size_t>(dialogosPin), "--entry");
  r.insert(r.end(), static_cast<std::size_t>(avisos), "--info");
  return r;
}

}  // namespace kov::caixa
