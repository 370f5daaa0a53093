#pragma once
/// Single and batch signing: checks, confirmation, signing through the store, verification.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "comum/bytes.h"
#include "servico/acao.h"
#include "servico/loja.h"

namespace kov {

/// Most documents one batch may carry.
inline constexpr std::size_t kMaximoLote = 50;
/// Most lines of the document list in a batch prompt.
inline constexpr std::size_t kLinhasListaLote = 16;

/// The "assinar" action: one digest, one confirmation, one verified signature.
ResultadoAcao assinar(const Pedido& pedido, Loja& loja, std::uintptr_t janelaPai);
/// The "assinar_lote" action: up to 50 digests after one confirmation, all verified.
ResultadoAcao assinarLote(const Pedido& pedido, Loja& loja, std::uintptr_t janelaPai);
/// First listed entry with fingerprint `id` (upper-cased) that is eligible, or the
/// failure answer ("loja" or "certificado").
std::expected<Certificado, ResultadoAcao> acharCertificado(Loja& loja, std::string_view id);
/// RSASSA-PKCS1-v1_5 / SHA-256 check of `assinatura` over the 32-byte `digest` with the
/// certificate's RSA public key.
bool verificarAssinatura(const CertificadoX509& c, BytesVista digest, BytesVista assinatura);

}  // namespace kov
