// The registration pieces every platform shares: the manifest and extension documents,
// the extension IDs, the browser folder tables and the declared executable path.
#include "registro/registro.h"

#include "comum/json_escritor.h"

namespace kov {
namespace {

constexpr const char* kDescricao = "KOV Assinador - certificados deste computador para o KOV PDF";

}  // namespace

// Builds the object {"external_update_url": <store URL>}, which instalar writes into Chrome's
// "External Extensions" folder unless "--sem-extensao" or "--so-isolados" is given.
std::string documentoExtensaoExterna() {
  json::Escritor w;
  w.abrirObjeto().chave("external_update_url").texto(urlAtualizacaoExtensoes).fecharObjeto();
  return w.tirar();
}

const TabelaNavegadores& tabelaMac() {
  // Built once, on the first call, by an immediately invoked lambda; sob prefixes each browser's
  // components with the base, so sob({"Vivaldi"}) gives {"Library", "Application Support",
  // "Vivaldi"}.
  static const TabelaNavegadores t = [] {
    const std::vector<std::string> base = {"Library", "Application Support"};
    auto sob = [&](std::initializer_list<std::string> partes) {
      std::vector<std::string> v = base;
      v.insert(v.end(), partes);
      return v;
    };
    // The first list is always used, and its first entry must stay Chrome's, because
    // arquivoExtensaoExterna takes it; the second list is used only for folders that exist.
    return TabelaNavegadores{
        {sob({"Google", "Chrome"}), sob({"Microsoft Edge"})},
        {sob({"Google", "Chrome Beta"}), sob({"Chromium"}), sob({"BraveSoftware", "Brave-Browser"}),
         sob({"Vivaldi"})},
        true,  // macOS volumes ignore letter case by default
    };
  }();
  return t;
}

const TabelaNavegadores& tabelaLinux() {
  // ignorarCaixa keeps its default false, so desinstalar compares manifest paths byte for byte
  // here.
  static const TabelaNavegadores t{
      {{".config", "google-chrome"}, {".config", "microsoft-edge"}},
      {{".config", "google-chrome-beta"},
       {".config", "chromium"},
       {".config", "BraveSoftware", "Brave-Browser"},
       {".config", "vivaldi"}},
  };
  return t;
}

const TabelaNavegadores& tabelaWindows() {
  // The second list is empty, so every browser key in the first list is written.
  static const TabelaNavegadores t{
      {{"Software", "Google", "Chrome"},
       {"Software", "Microsoft", "Edge"},
       {"Software", "Chromium"},
       {"Software", "BraveSoftware", "Brave-Browser"},
       {"Software", "Vivaldi"}},
      {},
      true,  // NTFS ignores letter case
  };
  return t;
}

namespace {
// A function-local static: it stays empty until usarExecutavel is called and then keeps that path
// for the rest of the process.
std::optional<std::string>& caminhoDeclarado() {
  static std::optional<std::string> c;
  return c;
}
}  // namespace

void usarExecutavel(std::string caminho) { caminhoDeclarado() = std::move(caminho); }
std::optional<std::string> executavelDeclarado() { return caminhoDeclarado(); }

bool reExtensao(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

std::vector<std::string> idsDaExtensao(const std::vector<std::string>& args) {
  std::vector<std::string> ids(extensoesPadrao.begin(), extensoesPadrao.end());
  // The bound i + 1 < size skips a trailing "--extensao" with no value; invalid values are dropped
  // silently, and repeats stay until documentoManifesto removes them.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--extensao" && reExtensao(args[i + 1])) ids.push_back(args[i + 1]);
  }
  return ids;
}

std::string documentoManifesto(const std::string& exe, const std::vector<std::string>& ids) {
  // The views point into ids, which outlives the loop; for ids {A, B, A} the list gets only A and
  // B, in that order.
  std::vector<std::string_view> vistos;
  json::Escritor w(true);
  w.abrirObjeto().chave("allowed_origins").abrirLista();
  for (const std::string& id : ids) {
    if (!reExtensao(id)) continue;
    bool repetido = false;
    for (std::string_view v : vistos) repetido = repetido || v == id;
    if (repetido) continue;
    vistos.push_back(id);
    w.texto("chrome-extension://" + id + "/");
  }
  w.fecharLista();
  w.chave("description").texto(kDescricao);
  w.chave("name").texto(hostNativo);
  w.chave("path").texto(exe);
  w.chave("type").texto("stdio");
  w.fecharObjeto();
  return w.tirar();
}

}  // namespace kov
