// Scripted keychain of the test build of the macOS flavour: before main runs, the stand-in
// of the CF/Security API takes its script from the file named by KOV_TESTE_CHAVEIRO (the
// product itself reads no environment; only this test build carries this file).
//
// One directive per line; paths are absolute, the rest of a line after its fields is text:
//   identidade chaveiro|token <cert.der> <chave.pem>   one more identity for that search
//   cadeia <cert.der>                                  one more member of the last identity's
//                                                      chain as the trust engine builds it
//   busca chaveiro|token <status>                      status of that search (default: 0 once
//                                                      it has an identity, else -25300)
//   escopo-com-tokens                                  the default scope also finds the token's
//   assinatura real | nada | erro <codigo> <dominio> [descrição]
//                                                      outcome of the next signing call
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "plataforma/apple/roteiro.h"

namespace {

namespace rot = plataforma::roteiro;

rot::Bytes lerArquivo(const std::string& caminho) {
  std::ifstream f(caminho, std::ios::binary);
  return rot::Bytes(std::istreambuf_iterator<char>(f), {});
}

std::shared_ptr<EVP_PKEY> lerChave(const std::string& caminho) {
  FILE* f = std::fopen(caminho.c_str(), "r");
  if (!f) return nullptr;
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

[[noreturn]] void recusar(const std::string& linha) {
  std::fprintf(stderr, "keychain script: cannot read \"%s\"\n", linha.c_str());
  std::exit(70);
}

struct Carga {
  Carga() {
    const char* arquivo = std::getenv("KOV_TESTE_CHAVEIRO");
    if (!arquivo) return;
    std::ifstream f(arquivo);
    if (!f) recusar(arquivo);
    rot::BuscaRoteiro chaveiro, token;
    bool statusChaveiro = false, statusToken = false;
    rot::IdentidadeRoteiro* ultima = nullptr;
    std::vector<rot::AssinaturaRoteiro> assinaturas;
    std::string linha;
    while (std::getline(f, linha)) {
      std::istringstream l(linha);
      std::string diretiva;
      if (!(l >> diretiva)) continue;
      if (diretiva == "identidade") {
        std::string onde, cert, chave;
        if (!(l >> onde >> cert >> chave) || (onde != "chaveiro" && onde != "token")) recusar(linha);
        rot::IdentidadeRoteiro id;
        id.cert.der = lerArquivo(cert);
        id.chave = lerChave(chave);
        if (id.cert.der.empty() || !id.chave) recusar(linha);
        auto& busca = onde == "token" ? token : chaveiro;
        busca.identidades.push_back(std::move(id));
        ultima = &busca.identidades.back();
      } else if (diretiva == "cadeia") {
        std::string cert;
        if (!(l >> cert) || !ultima) recusar(linha);
        if (!ultima->cadeia) ultima->cadeia.emplace();
        ultima->cadeia->push_back(rot::CertRoteiro{lerArquivo(cert)});
      } else if (diretiva == "busca") {
        std::string onde;
        OSStatus status = 0;
        if (!(l >> onde >> status) || (onde != "chaveiro" && onde != "token")) recusar(linha);
        (onde == "token" ? token : chaveiro).status = status;
        (onde == "token" ? statusToken : statusChaveiro) = true;
      } else if (diretiva == "escopo-com-tokens") {
        rot::escopoPadraoComTokens(true);
      } else if (diretiva == "assinatura") {
        std::string modo;
        l >> modo;
        if (modo == "real") {
          assinaturas.push_back(rot::AssinaturaRoteiro::real());
        } else if (modo == "nada") {
          assinaturas.push_back(rot::AssinaturaRoteiro::nada());
        } else if (modo == "erro") {
          CFIndex codigo = 0;
          std::string dominio;
          if (!(l >> codigo >> dominio)) recusar(linha);
          std::string descricao;
          std::getline(l >> std::ws, descricao);
          assinaturas.push_back(rot::AssinaturaRoteiro::erro(
              dominio, codigo, descricao.empty() ? std::nullopt : std::optional<std::string>(descricao)));
        } else {
          recusar(linha);
        }
      } else {
        recusar(linha);
      }
    }
    if (!statusChaveiro) chaveiro.status = chaveiro.identidades.empty() ? errSecItemNotFound : errSecSuccess;
    if (!statusToken) token.status = token.identidades.empty() ? errSecItemNotFound : errSecSuccess;
    rot::buscaChaveiro(std::move(chaveiro));
    rot::buscaToken(std::move(token));
    rot::assinaturas(std::move(assinaturas));
  }
} carga;

}  // namespace
