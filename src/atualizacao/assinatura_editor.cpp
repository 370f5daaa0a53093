/*
 * Decides whether a downloaded installer may be started. The system's Authenticode verdict must be
 * trusted, and the SHA-256 of the signer's DER certificate must equal one of the thumbprints fixed
 * at build time. conferirInstaladorAssinado feeds the system verifier and the build's list into
 * conferirEditor, which holds the whole decision and can be given any verdict and list.
 */
#include "atualizacao/assinatura_editor.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>

#include "comum/cripto/resumo.h"

namespace kov {
namespace {

// Several codes share one message; any code not listed falls to the default, which shows it in
// hex.
std::string motivo(std::uint32_t codigo) {
  switch (codigo) {
    case confianca::SemAssinatura:
    case confianca::FormatoDesconhecido:
      return "o instalador baixado não tem assinatura digital";
    case confianca::ResumoErrado:
      return "o instalador baixado foi alterado depois de assinado";
    case confianca::RaizNaoConfiavel:
    case confianca::RaizDeTeste:
    case confianca::CadeiaIncompleta:
      return "a assinatura do instalador não vem de uma autoridade em que o Windows confia";
    case confianca::Expirado:
      return "o certificado que assinou o instalador está vencido";
    case confianca::Revogado:
    case confianca::ConfiancaExplicitaNegada:
      return "o certificado que assinou o instalador foi revogado";
    default: {
      char texto[96];
      std::snprintf(texto, sizeof texto, "a assinatura do instalador não foi aceita pelo Windows (0x%08X)", codigo);
      return texto;
    }
  }
}

}  // namespace

const std::vector<std::string>& editoresFixados() {
  // Parsed once, on first call. Splits the macro on ';' and skips empty items: "a;;b;" gives
  // {"a","b"}, and an empty macro gives an empty list.
  static const std::vector<std::string> fixados = [] {
    std::vector<std::string> r;
    std::string_view lista = KOV_EDITOR_SHA256;
    while (!lista.empty()) {
      const auto fim = lista.find(';');
      if (const auto item = lista.substr(0, fim); !item.empty()) r.emplace_back(item);
      if (fim == std::string_view::npos) break;
      lista.remove_prefix(fim + 1);
    }
    return r;
  }();
  return fixados;
}

Resultado<void> conferirInstaladorAssinado(const std::filesystem::path& arquivo) {
  return conferirEditor(verificadorDoSistema()->Verificar(arquivo), editoresFixados());
}

Resultado<void> conferirEditor(const ResultadoConfianca& r, const std::vector<std::string>& fixados) {
  // The system's verdict is checked first, so its reason is reported even when no pins exist.
  if (r.codigo != confianca::Confiavel) return falha(motivo(r.codigo));
  // A valid signature only says someone the system trusts signed the file; the update is
  // taken from the publisher alone.
  if (fixados.empty()) return falha("esta versão não tem o certificado do editor para conferir o instalador");
  if (!r.signatario || r.signatario->empty()) return falha("não foi possível ler quem assinou o instalador");
  const std::string impressao = hex(sha256(*r.signatario));
  // Each entry is lowercased on a copy, leaving the shared list untouched.
  for (std::string f : fixados) {
    std::ranges::transform(f, f.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (f == impressao) return {};
  }
  return falha("o instalador foi assinado por outro editor, não pelo KOV");
}

}  // namespace kov
