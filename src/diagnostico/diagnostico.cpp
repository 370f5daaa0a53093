/*
 * Builds the plain-text diagnostic report. ambienteDiagnostico gathers the machine's state into an
 * AmbienteDiagnostico, and diagnostico prints sections from it in a fixed order: browser
 * manifests, system-wide registration, sandboxed browsers, browser policies, dialog availability,
 * then the store's sources and identities. Each manifest is judged by parsing its JSON and
 * comparing its "path" with this executable, and each certificate by motivoInelegivel at the
 * single instant amb.agora. The second overload prints from any prepared environment, not only the
 * real machine.
 */
#include "diagnostico/diagnostico.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>

#include "comum/json_leitor.h"
#include "dialogo/dialogo.h"
#include "loja/pedido_pin.h"
#include "registro/registro.h"
#include "servico/acao.h"
#include "servico/listagem.h"
#include "servico/loja.h"

namespace kov {
namespace {

// One line about one browser's manifest: is ours there, and does it lead here?
std::string estadoManifesto(const std::string& caminho, const std::string& executavel) {
  // A file that cannot be opened counts as "not registered"; the whole file is then read and
  // parsed as one JSON object.
  std::ifstream f(caminho, std::ios::binary);
  if (!f) return "não registrado";
  std::string texto((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto v = json::ler(texto);
  if (!v || v->tipo != json::Tipo::Objeto) return "registrado, mas o arquivo não é JSON válido";
  const json::Valor* p = v->membro("path");
  if (p == nullptr || p->tipo != json::Tipo::Texto) return "registrado, mas sem o campo \"path\"";
  // The comparison is exact text equality, and an empty executable never matches, so with an
  // unknown executable any readable path is reported as pointing elsewhere.
  if (!executavel.empty() && p->texto == executavel) return "registrado e aponta para este executável";
  return "registrado, mas aponta para " + p->texto;
}

// A browser whose policies refuse the host never starts it, and says nothing of why.
void descreverPoliticas(std::ostream& saida, const std::vector<PoliticasNavegador>& politicas, bool paraTodos) {
  // The section, heading included, is left out entirely when no browser policies were read.
  if (politicas.empty()) return;
  saida << "Políticas dos navegadores:\n";
  for (const PoliticasNavegador& p : politicas) {
    saida << "  " << p.navegador << ": ";
    // A non-empty reason from bloqueioPorPolitica takes precedence over the other two verdicts.
    const std::string motivo = bloqueioPorPolitica(p, hostNativo, paraTodos);
    if (!motivo.empty()) {
      saida << "BLOQUEIA o assinador — " << motivo;
    } else if (p.origens.empty()) {
      saida << "nenhuma política definida";
    } else {
      saida << "as políticas permitem o assinador";
    }
    // Origins are appended after whichever verdict was printed; for origins {a, b} the line ends "
    // (em a, b)" followed by a newline.
    for (std::size_t i = 0; i < p.origens.size(); ++i) saida << (i == 0 ? " (em " : ", ") << p.origens[i];
    saida << (p.origens.empty() ? "\n" : ")\n");
  }
  saida << "\n";
}

}  // namespace

// The tests run in a fixed order and the first failure is returned, so an expired non-RSA
// certificate is reported only as "not RSA".
std::string motivoInelegivel(const CertificadoX509& c, std::int64_t agora) {
  if (c.TipoDaChave() != TipoChave::RSA) return "a chave não é RSA";
  // Both bounds are inclusive: agora equal to NaoAntes or NaoDepois still passes.
  if (agora < c.NaoAntes()) return "ainda não é válido";
  if (agora > c.NaoDepois()) return "está vencido";
  // A value of 0 means the extension is absent and passes. Otherwise at least one of the two
  // lowest bits is required: u = 4 gives 4 & 3 = 0 and is refused, while u = 5 passes.
  if (std::uint32_t u = c.UsoChave(); u != 0 && (u & 3) == 0) {
    return "o uso de chave não permite assinatura digital nem não repúdio";
  }
  if (c.EhCA()) return "é certificado de autoridade certificadora (AC)";
  return "";
}

AmbienteDiagnostico ambienteDiagnostico(ExecutorDialogo& dialogo) {
  AmbienteDiagnostico a;
  a.manifestos = manifestosNavegadores();
  a.manifestosSistema = manifestosSistema();
  a.extensoesSistema = extensoesSistema();
  // When the executable cannot be determined, a.executavel stays empty, and
  // relatorioIsoladosDoUsuario on the next line receives that empty path.
  if (auto e = executavel()) a.executavel = *e;
  a.isolados = relatorioIsoladosDoUsuario(a.executavel);
  a.dialogo = &dialogo;
  // The store is opened with a PIN requester built on the same dialog runner and its channel.
  a.loja = certstore::OpenDefaultStore(std::make_shared<PedidoPin>(dialogo), dialogo.Canal());
  a.agora = static_cast<std::int64_t>(std::time(nullptr));
  a.politicas = lerPoliticas();
  a.registradoParaTodos = registradoParaTodos();
  return a;
}

int diagnostico(std::ostream& saida, ExecutorDialogo& dialogo) {
  return diagnostico(saida, ambienteDiagnostico(dialogo));
}

int diagnostico(std::ostream& saida, const AmbienteDiagnostico& amb) {
  saida << "KOV Assinador " << versaoAtual << " — diagnóstico\n\n";
  saida << "Executável: " << (amb.executavel.empty() ? "(não foi possível determinar)" : amb.executavel) << "\n\n";

  saida << "Registro nos navegadores:\n";
  if (amb.manifestos.empty()) saida << "  (nenhum navegador conhecido neste sistema)\n";
  for (const std::string& m : amb.manifestos) saida << "  " << m << ": " << estadoManifesto(m, amb.executavel) << "\n";
  saida << "\n";

  if (!amb.manifestosSistema.empty() || !amb.extensoesSistema.empty()) {
    saida << "Registro para todos os usuários (pacote do sistema):\n";
    for (const std::string& m : amb.manifestosSistema) {
      saida << "  " << m << ": " << estadoManifesto(m, amb.executavel) << "\n";
    }
    for (const std::string& e : amb.extensoesSistema) {
      std::error_code ec;
      // The error_code overload does not throw. When the check itself fails, the extension is
      // reported as not pre-registered.
      const bool existe = std::filesystem::exists(e, ec);
      saida << "  " << e << ": " << (existe ? "extensão pré-registrada" : "extensão não pré-registrada") << "\n";
    }
    saida << "\n";
  }

  if (!amb.isolados.empty()) {
    saida << "Navegadores isolados (snap, Flatpak), que chegam ao assinador por um retransmissor:\n";
    for (const std::string& linha : amb.isolados) saida << "  " << linha << "\n";
    saida << "\n";
  }
  descreverPoliticas(saida, amb.politicas, amb.registradoParaTodos);

  saida << "Janelas de diálogo: ";
  if (amb.dialogo != nullptr && amb.dialogo->Disponivel()) {
    saida << "disponíveis\n\n";
  } else {
    saida << "indisponíveis (sem acesso à tela; as confirmações e o PIN não poderão ser pedidos)\n\n";
  }

  // Every early exit still returns 0, as does a failed listing below.
  if (!amb.loja) {
    saida << "Certificados: nenhum repositório disponível\n";
    return 0;
  }
  // Listed first: the description of the sources says what this listing found in each.
  auto ids = amb.loja->Identities();
  descreverFontes(saida, *amb.loja);

  if (!ids) {
    saida << "Certificados: não foi possível listar: " << ids.error()->Error() << "\n";
    return 0;
  }
  // This count includes identities whose certificate cannot be read. These are skipped below
  // without a number, so with 3 identities and one unreadable, the count shows 3 but entries are
  // numbered 1 and 2.
  saida << "Certificados encontrados: " << ids->size() << "\n";
  int n = 0;
  for (const auto& id : *ids) {
    auto c = id->Certificate();
    if (!c) continue;
    const CertificadoX509& cert = **c;
    std::string provedor;
    // Only identities implementing ProviderNamer yield a provider name. Otherwise the name stays
    // empty, and tipoPorProvedor is called with the empty string.
    if (auto* pn = dynamic_cast<certstore::ProviderNamer*>(id.get())) provedor = pn->ProviderName();
    std::string tipo = tipoPorProvedor(provedor);
    // When the subject has no CN, the full subject DN is shown instead.
    saida << "  " << ++n << ". " << (cert.CnSujeito().empty() ? cert.DnSujeito() : cert.CnSujeito()) << "\n";
    saida << "     Impressão digital: " << impressao(cert) << "\n";
    saida << "     Emissor: " << cert.CnEmissor() << "\n";
    saida << "     Tipo: " << (tipo.empty() ? "não identificado" : tipo) << " — " << provedor << "\n";
    saida << "     Validade: de " << dataUTC(cert.NaoAntes()) << " até " << dataUTC(cert.NaoDepois()) << "\n";
    std::string motivo = motivoInelegivel(cert, amb.agora);
    if (motivo.empty()) {
      saida << "     Pode assinar: sim\n";
    } else {
      saida << "     Pode assinar: não — " << motivo << "\n";
    }
  }
  return 0;
}

}  // namespace kov
