// The update road with a downloader that answers from the fuzz input: first the manifest,
// then the installer's body. Both actions run as in a build with the road switched on.
//
// Input: one byte of switches, two bytes (big-endian) of manifest length, the manifest,
// then the body. In the manifest, "$SHA" stands for the body's real SHA-256 (hex; "$SHAU"
// in upper case) and "$URL" for an address under the download base, so inputs reach the
// end of the road.
//
// Nothing may crash, and the road must keep its promises: nothing is downloaded before
// the person said yes, nor where no installer can start; the installer is started only
// when its SHA-256 is the published one, from a private folder, with exactly the bytes
// downloaded; a failure leaves no folder behind; a newer version is offered only when
// it is newer.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "atualizacao/atualizacao.h"
#include "comum/json_leitor.h"
#include "comum/cripto/resumo.h"
#include "servico/loja.h"

namespace {

using namespace kov;

void exigir(bool condicao) {
  if (!condicao) std::abort();
}

// A private folder for the installers of every run, emptied after each and removed when
// the process ends.
const std::filesystem::path& pastaBase() {
  static const struct Pasta {
    std::filesystem::path p;
    Pasta() {
      std::string modelo = (std::filesystem::temp_directory_path() / "kov-fuzz-atualizacao-XXXXXX").string();
      exigir(::mkdtemp(modelo.data()) != nullptr);
      p = modelo;
    }
    ~Pasta() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } pasta;
  return pasta.p;
}

bool pastaVazia(const std::filesystem::path& p) { return std::filesystem::is_empty(p); }

class LojaPergunta final : public Loja {
 public:
  bool resposta = false;
  int perguntas = 0;
  Resultado<Bytes> Assinar(const Certificado&, BytesVista) override { return falha("sem chave"); }
  bool Confirmar(std::uintptr_t, const std::string&, const std::string& corpo) override {
    ++perguntas;
    // The version comes from the network: it reaches the question as one clean line.
    for (unsigned char c : corpo) exigir(c >= 0x20 || c == '\n');
    return resposta;
  }
  Resultado<std::vector<Certificado>> Listar() override { return std::vector<Certificado>{}; }
};

void substituir(std::string& s, std::string_view de, const std::string& por) {
  for (std::size_t p = 0; (p = s.find(de, p)) != std::string::npos; p += por.size()) s.replace(p, de.size(), por);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  if (tamanho < 3) return 0;
  const std::uint8_t modo = dados[0];
  const std::size_t n = std::min<std::size_t>((std::size_t(dados[1]) << 8) | dados[2], tamanho - 3);
  std::string manifesto(reinterpret_cast<const char*>(dados + 3), n);
  const Bytes corpo(dados + 3 + n, dados + tamanho);
  substituir(manifesto, "$SHAU", hex(sha256(corpo), true));
  substituir(manifesto, "$SHA", hex(sha256(corpo)));
  substituir(manifesto, "$URL", baseDownload + "KOV-Assinador-9.9.9.exe");

  // Switches: which action; the person's answer; whether an installer can start here,
  // whether it starts, and whether each download fails.
  const bool acaoAtualizar = modo & 1;
  const bool aceita = (modo & 2) == 0;
  const bool disponivel = (modo & 4) == 0;
  const bool abre = (modo & 8) == 0;
  const bool falhaManifesto = modo & 16;
  const bool falhaCorpo = modo & 32;

  LojaPergunta loja;
  loja.resposta = aceita;
  int baixados = 0, aberturas = 0;
  bool corpoBaixado = false;
  std::string urlCorpo;
  OpcoesAtualizacao op;
  op.semAtualizacao = false;
  op.pastaTemporaria = pastaBase();
  op.baixar = [&](const std::string& url, std::size_t limite) -> Resultado<Bytes> {
    ++baixados;
    if (baixados == 1) {
      exigir(url == urlManifesto && limite == limiteManifesto);
      if (falhaManifesto) return falha("sem rede");
      if (manifesto.size() > limite) return falha("grande demais");
      return Bytes(manifesto.begin(), manifesto.end());
    }
    exigir(baixados == 2 && acaoAtualizar);
    // Never before the person said yes, and only from the maker's download folder.
    exigir(loja.perguntas == 1 && aceita);
    exigir(url.starts_with(baseDownload) && limite == limiteInstalador);
    corpoBaixado = true;
    urlCorpo = url;
    if (falhaCorpo) return falha("sem rede");
    return corpo;
  };
  op.instaladorDisponivel = [&]() -> Resultado<void> {
    if (!disponivel) return falha("não aqui");
    return {};
  };
  std::filesystem::path aberto;
  op.abrirInstalador = [&](const std::filesystem::path& caminho,
                           std::chrono::milliseconds) -> Resultado<FimInstalador> {
    ++aberturas;
    exigir(corpoBaixado && !falhaCorpo);
    // Exactly the downloaded bytes, owner-only, in a fresh folder of its own.
    std::ifstream in(caminho, std::ios::binary);
    const Bytes escrito((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    exigir(escrito == corpo);
    struct stat st{};
    exigir(::stat(caminho.parent_path().c_str(), &st) == 0 && (st.st_mode & 0777) == 0700);
    exigir(caminho.parent_path().parent_path() == pastaBase());
    exigir(caminho.filename() == nomeInstalador);
    aberto = caminho;
    if (!abre) return falha("não abriu");
    return FimInstalador{0};
  };

  const ResultadoAcao r = acaoAtualizar ? atualizar(loja, 0, op) : verificarAtualizacao(op);
  if (r.OK) {
    exigir(r.Dados.has_value() && r.Mensagem.empty() && r.Codigo.empty());
    auto v = json::ler(*r.Dados);
    exigir(v.has_value() && v->tipo == json::Tipo::Objeto);
  } else {
    exigir(!r.Dados.has_value() && !r.Codigo.empty() && !r.Mensagem.empty() && !r.Encerrar);
  }

  // What the manifest said, read the way the road reads it.
  auto info = falhaManifesto ? Resultado<InfoVersao>(falha("sem rede"))
                             : lerVersaoPublicada([&](const std::string&, std::size_t limite) -> Resultado<Bytes> {
                                 if (manifesto.size() > limite) return falha("grande demais");
                                 return Bytes(manifesto.begin(), manifesto.end());
                               });
  const bool nova = info && versaoMaior(info->Versao, versaoAtual);
  if (info) {
    exigir(!versaoMaior(info->Versao, info->Versao));
    exigir(!(nova && versaoMaior(versaoAtual, info->Versao)));
  }

  if (!acaoAtualizar) {
    exigir(baixados == 1 && r.OK == info.has_value());
    if (r.OK) {
      auto v = json::ler(*r.Dados);
      const json::Valor* novaJson = v->membro("nova");
      exigir(novaJson != nullptr && novaJson->tipo == json::Tipo::Texto);
      exigir(novaJson->texto.empty() != nova);
    }
  } else {
    if (!disponivel) exigir(baixados == 0 && loja.perguntas == 0 && !r.OK);
    // Started only with the published SHA-256, and then the answer says the host ends.
    if (aberturas > 0) {
      exigir(info && nova && urlCorpo == info->URL);
      std::string publicado = info->SHA256;
      for (char& c : publicado) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      exigir(publicado == hex(sha256(corpo)));
    }
    exigir(r.Encerrar == (aberturas == 1 && abre));
    if (r.Encerrar) {
      // The installer would have taken over its folder; this run clears it.
      std::filesystem::remove_all(aberto.parent_path());
    }
  }
  // Whatever happened, no folder is left behind.
  exigir(pastaVazia(pastaBase()));
  return 0;
}
