#include "atualizacao/atualizacao.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <vector>

#include "atualizacao/assinatura_editor.h"
#include "atualizacao/instalador.h"
#include "comum/json.h"
#include "comum/texto.h"
#include "comum/cripto/resumo.h"
#include "servico/loja.h"

#if KOV_BAIXAR_HTTPS
#include "atualizacao/baixar_https.h"
#endif

namespace kov {

const std::string siteFabricante = KOV_SITE;
const std::string urlManifesto = "https://" + siteFabricante + "/downloads/assinador.json";
const std::string baseDownload = "https://" + siteFabricante + "/downloads/";
const bool semAtualizacao = KOV_SEM_ATUALIZACAO != 0;

#if KOV_BAIXAR_HTTPS
FuncaoBaixar baixar = [](const std::string& url, std::size_t limite) { return baixarCom(url, limite); };
#else
// Builds without the update road carry no HTTPS client; the actions never get here.
FuncaoBaixar baixar = [](const std::string&, std::size_t) -> Resultado<Bytes> {
  return falha("esta versão não baixa arquivos");
};
#endif
FuncaoAbrirInstalador abrirInstalador = iniciarInstaladorSilencioso;
FuncaoInstaladorDisponivel instaladorDisponivel = instaladorSilenciosoDisponivel;
FuncaoConferirInstalador conferirInstalador = conferirInstaladorAssinado;

namespace {

// A published version is a short text; anything longer is cut in the question.
constexpr std::size_t kLimiteVersao = 40;
constexpr const char* msgSemConexao = "Não foi possível verificar a versão nova agora. Confira a internet.";
constexpr const char* msgDownload = "Não foi possível baixar a versão nova. Tente de novo mais tarde.";
const std::string msgAbrir = "Não foi possível abrir o instalador: ";
constexpr const char* msgNaoConfere = "O arquivo baixado não confere com o publicado no site. Nada foi instalado.";

// One part of a version text as a signed decimal integer; 0 when it is not one.
std::int64_t numeroDaParte(std::string_view p) {
  if (!p.empty() && p.front() == '+') {
    p.remove_prefix(1);
    if (p.empty() || p.front() < '0' || p.front() > '9') return 0;
  }
  std::int64_t n = 0;
  auto [fim, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  if (ec != std::errc{} || fim != p.data() + p.size()) return 0;
  return n;
}

std::vector<std::string_view> partes(std::string_view v) {
  std::vector<std::string_view> r;
  for (;;) {
    auto ponto = v.find('.');
    r.push_back(v.substr(0, ponto));
    if (ponto == std::string_view::npos) return r;
    v.remove_prefix(ponto + 1);
  }
}

bool iguaisSemCaixa(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto baixa = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (baixa(a[i]) != baixa(b[i])) return false;
  }
  return true;
}

// " (cerca de 1.5 MB)": the size in MiB with one decimal, rounded to nearest with ties to
// even (what printf's %.1f gives for these exact binary fractions). Integer arithmetic: the
// '.' stays whatever the process locale says, and Apple's libc++ before macOS 13.3 has no
// to_chars for floating point.
std::string textoTamanho(std::int64_t tamanho) {
  if (tamanho <= 0) return {};
  constexpr std::uint64_t mib = 1048576;
  const std::uint64_t t = static_cast<std::uint64_t>(tamanho);
  const std::uint64_t resto10 = (t % mib) * 10;  // below 10 MiB: no overflow
  std::uint64_t decimos = (t / mib) * 10 + resto10 / mib;
  const std::uint64_t sobra = resto10 % mib;
  if (sobra > mib / 2 || (sobra == mib / 2 && decimos % 2 == 1)) ++decimos;
  return " (cerca de " + std::to_string(decimos / 10) + "." + std::to_string(decimos % 10) + " MB)";
}

std::string dadosVerificar(std::string_view nova, std::int64_t tamanho) {
  json::Escritor e;
  e.abrirObjeto().chave("nova").texto(nova).chave("tamanho").inteiro(tamanho).chave("versao").texto(versaoAtual).fecharObjeto();
  return e.tirar();
}

std::string dadosAtualizado() {
  json::Escritor e;
  e.abrirObjeto().chave("atualizado").booleano(true).chave("versao").texto(versaoAtual).fecharObjeto();
  return e.tirar();
}

}  // namespace

std::string falhaDoInstalador(const FimInstalador& fim) {
  // The installer's exit codes, each a refusal that left no new version recorded.
  struct Motivo {
    std::uint32_t codigo;
    const char* texto;
  };
  static constexpr Motivo motivos[] = {
      {2, "O instalador não conseguiu registrar o programa nos navegadores"},
      {3, "O instalador não conseguiu substituir o programa em uso"},
      {5, "O instalador precisa de direitos de administrador para atualizar a instalação de todos os usuários"},
      {6, "O KOV Assinador deste computador é atualizado pelo administrador"},
  };
  if (!fim) return "O instalador não terminou a tempo. Confira a versão instalada antes de tentar de novo.";
  if (*fim == 0) return {};
  std::string texto = "O instalador terminou com erro";
  for (const Motivo& m : motivos) {
    if (m.codigo == *fim) texto = m.texto;
  }
  return texto + " (código " + std::to_string(*fim) + "). A atualização não foi concluída.";
}

bool versaoMaior(std::string_view a, std::string_view b) {
  const auto pa = partes(a);
  const auto pb = partes(b);
  const std::size_t n = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t x = i < pa.size() ? numeroDaParte(pa[i]) : 0;
    const std::int64_t y = i < pb.size() ? numeroDaParte(pb[i]) : 0;
    if (x != y) return x > y;
  }
  return false;
}

Resultado<InfoVersao> lerVersaoPublicada(const FuncaoBaixar& funcaoBaixar) {
  const FuncaoBaixar& b = funcaoBaixar ? funcaoBaixar : baixar;
  auto corpo = b(urlManifesto, limiteManifesto);
  if (!corpo) return falha(corpo.error());

  InfoVersao info;
  json::Campos campos;
  campos.texto("versao", &info.Versao).texto("url", &info.URL).texto("sha256", &info.SHA256).inteiro("tamanho", &info.Tamanho);
  auto lido = json::ler(comoTexto(*corpo));
  if (!lido || lido->tipo != json::Tipo::Objeto || !campos.aplicar(*lido)) {
    return falha("arquivo de versões inválido");
  }
  if (info.Versao.empty() || !info.URL.starts_with(baseDownload) || info.SHA256.size() != 64) {
    return falha("arquivo de versões incompleto");
  }
  return info;
}

ResultadoAcao verificarAtualizacao(const OpcoesAtualizacao& opcoes) {
  if (opcoes.semAtualizacao) return sucessoAcao(dadosVerificar("", 0));
  auto info = lerVersaoPublicada(opcoes.baixar);
  if (!info) return falhaAcao(msgSemConexao, "sem_conexao");
  const bool nova = versaoMaior(info->Versao, versaoAtual);
  return sucessoAcao(dadosVerificar(nova ? std::string_view(info->Versao) : std::string_view(), info->Tamanho));
}

ResultadoAcao atualizar(Loja& loja, std::uintptr_t janelaPai, const OpcoesAtualizacao& opcoes) {
  if (opcoes.semAtualizacao) return sucessoAcao(dadosAtualizado());
  // Nothing is fetched, and nobody is asked, for an installer that could not be started.
  const FuncaoInstaladorDisponivel& disponivel =
      opcoes.instaladorDisponivel ? opcoes.instaladorDisponivel : instaladorDisponivel;
  if (auto r = disponivel(); !r) return falhaAcao(msgAbrir + r.error()->Error(), "download");
  auto info = lerVersaoPublicada(opcoes.baixar);
  if (!info) return falhaAcao(msgSemConexao, "sem_conexao");
  if (!versaoMaior(info->Versao, versaoAtual)) return sucessoAcao(dadosAtualizado());

  // The version text comes from the network like any page text: one clean line.
  const std::string pergunta = "Há uma versão nova do KOV Assinador: " + textoSeguro(info->Versao, kLimiteVersao) +
                               ". A sua é a " + versaoAtual +
                               ".\n\nBaixar" + textoTamanho(info->Tamanho) + " do " + siteFabricante +
                               " e instalar agora? Leva poucos segundos e seus certificados não mudam.";
  if (!loja.Confirmar(janelaPai, "Atualizar o KOV Assinador", pergunta)) {
    return falhaAcao("Atualização cancelada.", "recusado");
  }
  // The user's thinking time is not the road's.
  const auto prazoFinal = std::chrono::steady_clock::now() + prazoAtualizacao;

  const FuncaoBaixar& b = opcoes.baixar ? opcoes.baixar : baixar;
  auto corpo = b(info->URL, limiteInstalador);
  if (!corpo) return falhaAcao(msgDownload, "download");
  if (!iguaisSemCaixa(hex(sha256(*corpo)), info->SHA256)) return falhaAcao(msgNaoConfere, "download");

  auto caminho = gravarInstalador(opcoes.pastaTemporaria, *corpo);
  if (!caminho) return falhaAcao("Não foi possível gravar o instalador: " + caminho.error()->Error(), "download");

  // The digest comes from the same server as the file; only the publisher's signature
  // tells that the file is the publisher's.
  const FuncaoConferirInstalador& conferir = opcoes.conferirInstalador ? opcoes.conferirInstalador : conferirInstalador;
  // An installer that is not started is of no use: its folder goes with the refusal.
  auto desistir = [&](const std::string& mensagem) {
    std::error_code ec;
    std::filesystem::remove_all(caminho->parent_path(), ec);
    return falhaAcao(mensagem, "download");
  };
  if (auto r = conferir(*caminho); !r) {
    return desistir("O instalador baixado não foi aceito: " + r.error()->Error() + ". Nada foi instalado.");
  }

  const FuncaoAbrirInstalador& abrir = opcoes.abrirInstalador ? opcoes.abrirInstalador : abrirInstalador;
  const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(prazoFinal - std::chrono::steady_clock::now());
  auto fim = abrir(*caminho, std::max(resta, std::chrono::milliseconds(0)));
  if (!fim) return desistir(msgAbrir + fim.error()->Error());
  if (const std::string motivo = falhaDoInstalador(*fim); !motivo.empty()) {
    // An installer still running keeps its file; one that refused leaves nothing to keep.
    if (!*fim) return falhaAcao(motivo, "download");
    return desistir(motivo);
  }

  json::Escritor e;
  e.abrirObjeto().chave("instalando").booleano(true).chave("versao").texto(info->Versao).fecharObjeto();
  ResultadoAcao r = sucessoAcao(e.tirar());
  r.Encerrar = true;  // the installer replaces this executable
  return r;
}

}  // namespace kov
