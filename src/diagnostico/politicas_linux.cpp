// On Linux each browser reads the JSON files of its managed-policy folder under /etc.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "comum/json_leitor.h"
#include "diagnostico/politicas.h"
#include "registro/registro.h"

namespace kov {
namespace {

namespace fs = std::filesystem;

struct PastaPoliticas {
  const char* navegador;
  const char* pasta;
};

// Each browser's documented folder; Brave's packages use /etc/brave.
constexpr PastaPoliticas pastas[] = {
    {"Google Chrome", "/etc/opt/chrome/policies/managed"},
    {"Chromium", "/etc/chromium/policies/managed"},
    {"Microsoft Edge", "/etc/opt/edge/policies/managed"},
    {"Brave", "/etc/brave/policies/managed"},
};

// A missing or non-array value gives nullopt, so a later file can still set that policy. In an
// array only strings are kept: ["a", 3] gives {"a"}, and [] gives an empty list that is still set.
std::optional<std::vector<std::string>> lista(const json::Valor* v) {
  if (v == nullptr || v->tipo != json::Tipo::Lista) return std::nullopt;
  std::vector<std::string> r;
  for (const json::Valor& i : v->itens) {
    if (i.tipo == json::Tipo::Texto) r.push_back(i.texto);
  }
  return r;
}

}  // namespace

// Files are sorted by path and each one is merged with r as the strong side, so for each policy
// the first file in name order that sets it wins. A missing folder gives a result with no origins
// and no values.
PoliticasNavegador politicasDaPasta(std::string navegador, const std::string& pasta) {
  PoliticasNavegador r{std::move(navegador), {}, {}, {}, {}};
  std::error_code ec;
  std::vector<fs::path> arquivos;
  // A listing error stops the scan quietly, and any files already collected are still read.
  for (fs::directory_iterator i(pasta, ec), fim; !ec && i != fim; i.increment(ec)) {
    if (i->path().extension() == ".json" && i->is_regular_file(ec)) arquivos.push_back(i->path());
  }
  std::sort(arquivos.begin(), arquivos.end());
  for (const fs::path& a : arquivos) {
    std::ifstream f(a, std::ios::binary);
    const std::string texto((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto doc = json::ler(texto);
    if (!doc || doc->tipo != json::Tipo::Objeto) continue;
    // Only files that parse as a JSON object add their path to the origins.
    PoliticasNavegador deste{r.navegador, {a.string()}, {}, lista(doc->membro("NativeMessagingAllowlist")),
                             lista(doc->membro("NativeMessagingBlocklist"))};
    if (const json::Valor* u = doc->membro("NativeMessagingUserLevelHosts"); u && u->tipo == json::Tipo::Booleano) {
      deste.hostsDoUsuario = u->booleano;
    }
    r = juntarPoliticas(std::move(r), deste);
  }
  return r;
}

std::vector<PoliticasNavegador> lerPoliticas() {
  std::vector<PoliticasNavegador> r;
  // Every browser in pastas gets an entry, even when its folder does not exist.
  for (const PastaPoliticas& p : pastas) r.push_back(politicasDaPasta(p.navegador, p.pasta));
  return r;
}

bool registradoParaTodos() {
  std::error_code ec;
  const auto m = manifestosSistema();
  // An error while checking a path counts as that manifest being absent.
  return std::any_of(m.begin(), m.end(), [&](const std::string& c) { return fs::exists(c, ec); });
}

}  // namespace kov
