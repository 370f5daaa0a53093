#include <chrono>
#include <optional>

#include "comum/cripto/resumo.h"
#include "servico/loja.h"

namespace kov {
namespace {

// What keeps a certificate from signing at an instant given in nanoseconds, so that a
// bound is exceeded as soon as the clock passes it, not only a whole second later. The
// validity comes first: it is what a person can act on (renew), whatever the rest says.
std::optional<Inelegivel> motivoEm(const CertificadoX509& c, std::int64_t agoraNs, std::int64_t escala) {
  // Multiplying by the scale could overflow for bounds far in the future; compare in the
  // coarser unit first.
  const std::int64_t agoraS = agoraNs / escala;
  const std::int64_t resto = agoraNs % escala;
  if (agoraS < c.NaoAntes() || (agoraS == c.NaoAntes() && resto < 0)) return Inelegivel::AindaNaoVale;
  if (agoraS > c.NaoDepois() || (agoraS == c.NaoDepois() && resto > 0)) return Inelegivel::Vencido;
  if (c.TipoDaChave() != TipoChave::RSA) return Inelegivel::ChaveNaoRsa;
  const std::uint32_t uso = c.UsoChave();
  if (uso != 0 && (uso & 3u) == 0) return Inelegivel::UsoSemAssinatura;
  if (c.EhCA()) return Inelegivel::AutoridadeCertificadora;
  return std::nullopt;
}

std::int64_t agoraNs() {
  const auto agora = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(agora).count();
}

}  // namespace

std::string impressao(const CertificadoX509& c) { return hex(c.Sha1Der(), true); }

bool servePara(const CertificadoX509& c, std::int64_t agora) { return !motivoEm(c, agora, 1); }

bool servePara(const CertificadoX509& c) { return !motivoEm(c, agoraNs(), 1'000'000'000); }

std::optional<Inelegivel> impedimentoDeAssinar(const CertificadoX509& c, std::int64_t agora) {
  return motivoEm(c, agora, 1);
}

std::optional<Inelegivel> impedimentoDeAssinar(const CertificadoX509& c) {
  return motivoEm(c, agoraNs(), 1'000'000'000);
}

}  // namespace kov
