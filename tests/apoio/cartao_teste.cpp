/*
 * Sets up one copy of the test module per card and drives it through files in the test's folder.
 * It writes a key=value configuration beside the library, uses a presence file whose existence
 * means a card is inserted, and reads the log the module appends calls to. Each setting is
 * appended in memory, then the whole configuration file is rewritten, so lines keep call order.
 */
#include "apoio/cartao_teste.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <openssl/x509.h>

namespace kov::teste {
namespace {

// Aborts instead of reporting an error, so a test never runs on a partly written file.
void escrever(const std::filesystem::path& p, const unsigned char* d, std::size_t n) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(d), static_cast<std::streamsize>(n));
  if (!f) {
    std::fprintf(stderr, "cartao_teste: cannot write %s\n", p.c_str());
    std::abort();
  }
}

}  // namespace

CartaoTeste::CartaoTeste(const std::filesystem::path& pasta, const std::string& nome)
    : pasta_(pasta), nome_(nome), biblioteca_(pasta / ("lib" + nome + ".so")) {
  std::filesystem::create_directories(pasta_);
  // overwrite_existing lets a folder left by an earlier run be reused.
  std::filesystem::copy_file(kModuloCartao, biblioteca_, std::filesystem::copy_options::overwrite_existing);
  opcoes_.emplace_back("registro", (pasta_ / (nome_ + ".log")).string());
  gravar();
}

void CartaoTeste::identidade(const CertTeste& c, const std::string& idHex) {
  // The counter gives file bases such as cartao-0 and cartao-1, so identities never share files.
  const std::string base = nome_ + "-" + std::to_string(identidades_++);
  const auto cert = pasta_ / (base + ".crt.der");
  const auto chave = pasta_ / (base + ".key.der");
  escrever(cert, c.der.data(), c.der.size());
  unsigned char* der = nullptr;
  // With der null, i2d_PrivateKey allocates the buffer itself; it is released with OPENSSL_free
  // after writing.
  int n = i2d_PrivateKey(c.chave.get(), &der);
  if (n <= 0) std::abort();
  escrever(chave, der, static_cast<std::size_t>(n));
  OPENSSL_free(der);
  opcoes_.emplace_back("identidade", cert.string() + " " + chave.string() + " " + idHex);
  gravar();
}

void CartaoTeste::opcao(const std::string& nome, const std::string& valor) {
  opcoes_.emplace_back(nome, valor);  // a later line overrides an earlier one
  gravar();
}

void CartaoTeste::usarPresenca() { opcao("presenca", (pasta_ / (nome_ + ".presente")).string()); }

void CartaoTeste::inserir(const std::string& serie) const {
  std::ofstream(pasta_ / (nome_ + ".presente"), std::ios::trunc) << serie << "\n";
}

void CartaoTeste::retirar() const {
  std::error_code ec;
  // The error_code overload makes removing an absent file a no-op rather than a throw.
  std::filesystem::remove(pasta_ / (nome_ + ".presente"), ec);
}

std::vector<std::string> CartaoTeste::chamadas() const {
  std::vector<std::string> r;
  std::ifstream f(pasta_ / (nome_ + ".log"));
  for (std::string l; std::getline(f, l);) r.push_back(l);
  return r;
}

int CartaoTeste::contar(std::string_view prefixo) const {
  int n = 0;
  for (const auto& l : chamadas()) {
    if (l.starts_with(prefixo)) ++n;
  }
  return n;
}

void CartaoTeste::limparRegistro() const {
  std::error_code ec;
  std::filesystem::remove(pasta_ / (nome_ + ".log"), ec);
}

void CartaoTeste::gravar() const {
  // The configuration sits at the library path plus ".conf", e.g. libcartao.so.conf.
  std::ofstream f(biblioteca_.string() + ".conf", std::ios::trunc);
  for (const auto& [k, v] : opcoes_) f << k << "=" << v << "\n";
}

}  // namespace kov::teste
