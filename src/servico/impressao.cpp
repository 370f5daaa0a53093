#include <chrono>

#include "comum/cripto/resumo.h"
#include "servico/loja.h"

namespace kov {
namespace {

// Eligibility at an instant given in nanoseconds, so that a bound is exceeded as soon as
// the clock passes it, not only a whole second later.
bool serveEm(const CertificadoX509& c, std::int64_t agoraNs, std::int64_t escala) {
  if (c.TipoDaChave() != TipoChave::RSA) return false;
  // Multiplying by the scale could overflow for bounds far in the future; compare in the
  // coarser unit first.
  const std::int64_t agoraS = agoraNs / escala;
  const std::int64_t resto = agoraNs % escala;
  if (agoraS < c.NaoAntes() || (agoraS == c.NaoAntes() && resto < 0)) return false;
  if (agoraS > c.NaoDepois() || (agoraS == c.NaoDepois() && resto > 0)) return false;
  const std::uint32_t uso = c.UsoChave();
  if (uso != 0 && (uso & 3u) == 0) return false;
  return !c.EhCA();
}

}  // namespace

std::string impressao(const CertificadoX509& c) { return hex(c.Sha1Der(), true); }

bool servePara(const CertificadoX509& c, std::int64_t agora) { return serveEm(c, agora, 1); }

bool servePara(const CertificadoX509& c) {
  const auto agora = std::chrono::system_clock::now().time_since_epoch();
  return serveEm(c, std::chrono::duration_cast<std::chrono::nanoseconds>(agora).count(), 1'000'000'000);
}

}  // namespace kov
