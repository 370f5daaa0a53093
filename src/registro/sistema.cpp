#include <filesystem>
#include <fstream>
#include <system_error>

#include "registro/registro.h"

namespace kov {
namespace {

namespace fs = std::filesystem;

/// `absoluto` (a path of the installed system) inside the staging folder `raiz`.
fs::path sob(const std::string& raiz, const std::string& absoluto) {
  return fs::path(raiz) / fs::path(absoluto).relative_path();
}

Resultado<void> criarPastas(const fs::path& pasta) {
  std::error_code ec;
  fs::create_directories(pasta, ec);
  if (ec) return falha("mkdir " + pasta.string() + ": " + ec.message());
  return {};
}

Resultado<void> escrever(const fs::path& caminho, const std::string& conteudo) {
  if (auto r = criarPastas(caminho.parent_path()); !r) return r;
  {
    std::ofstream f(caminho, std::ios::binary | std::ios::trunc);
    f << conteudo;
    f.close();
    if (!f) return falha("write " + caminho.string() + ": falhou");
  }
  std::error_code ec;
  fs::permissions(caminho, fs::perms(0644), ec);
  if (ec) return falha("chmod " + caminho.string() + ": " + ec.message());
  return {};
}

}  // namespace

std::vector<std::string> manifestosSistema() {
  std::vector<std::string> r;
  for (const std::string& p : pastasSistema().manifestos) {
    r.push_back((fs::path(p) / (std::string(hostNativo) + ".json")).string());
  }
  return r;
}

std::vector<std::string> extensoesSistema() {
  std::vector<std::string> r;
  for (const std::string& p : pastasSistema().extensoes) {
    r.push_back((fs::path(p) / (std::string(extensoesPadrao[3]) + ".json")).string());
  }
  return r;
}

Resultado<void> gerarRegistroSistema(const std::string& raiz, const std::string& exe,
                                     const std::string& arquivoManifesto) {
  const std::vector<std::string> ids = idsDaExtensao({});
  if (auto r = escrever(sob(raiz, arquivoManifesto), documentoManifesto(exe, ids)); !r) return r;
  // Links, not copies: every file a package puts under /etc is kept on removal as a
  // configuration file, and a manifest left behind would point at a removed program.
  for (const std::string& m : manifestosSistema()) {
    const fs::path link = sob(raiz, m);
    if (auto r = criarPastas(link.parent_path()); !r) return r;
    std::error_code ec;
    fs::remove(link, ec);
    fs::create_symlink(arquivoManifesto, link, ec);
    if (ec) return falha("symlink " + link.string() + ": " + ec.message());
  }
  for (const std::string& e : extensoesSistema()) {
    if (auto r = escrever(sob(raiz, e), documentoExtensaoExterna()); !r) return r;
  }
  // The sandboxed browsers' service and the per-user setup that puts their relays in place.
  for (const auto& [nome, texto] : unidadesPacote(exe)) {
    if (auto r = escrever(sob(raiz, (fs::path(kPastaUnidadesPacote) / nome).string()), texto); !r) return r;
    if (nome != kUnidadePreparo) continue;
    const fs::path quer = sob(raiz, (fs::path(kPastaUnidadesPacote) / "default.target.wants" / nome).string());
    if (auto r = criarPastas(quer.parent_path()); !r) return r;
    std::error_code ec;
    fs::remove(quer, ec);
    fs::create_symlink(fs::path("..") / nome, quer, ec);
    if (ec) return falha("symlink " + quer.string() + ": " + ec.message());
  }
  return {};
}

}  // namespace kov
