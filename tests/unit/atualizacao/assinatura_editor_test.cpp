/*
 * Checks conferirEditor against a table of trust results. Each case pairs a system check code and
 * an optional signer certificate with a list of pinned SHA-256 fingerprints, and names the exact
 * error expected, or none when the installer is accepted. A second test expects the system
 * verifier outside Windows to report an unknown format, and the full installer check to refuse.
 */
#include "atualizacao/assinatura_editor.h"

#include <gtest/gtest.h>

#include "comum/cripto/resumo.h"

namespace kov {
namespace {

// Two byte strings that differ only in their last byte, so their fingerprints differ.
const Bytes editor{0x30, 0x03, 0x02, 0x01, 0x07};
const Bytes outro{0x30, 0x03, 0x02, 0x01, 0x08};

// The decision over every answer the system's check can give, with the codes Windows uses.
TEST(ConferirEditor, Tabela) {
  // Pins are the hex SHA-256 of the signer bytes; the uppercase form checks that the comparison
  // ignores case.
  const std::string fixado = hex(sha256(editor));
  const std::string fixadoMaiusculo = hex(sha256(editor), true);
  const std::string outroFixado = hex(sha256(outro));
  struct Caso {
    const char* nome;
    ResultadoConfianca r;
    std::vector<std::string> fixados;
    std::string erro;  // empty: accepted
  };
  // The cases cover a pin in any position, a pin cut to 63 hex digits, a missing or empty signer
  // and an empty pin list. They also cover codes that refuse even the pinned signer, and an
  // unnamed code, which is shown in hex in the message.
  const Caso casos[] = {
      {"editor fixado", {0, editor}, {fixado}, ""},
      {"fixado em maiúsculas", {0, editor}, {fixadoMaiusculo}, ""},
      {"segundo de dois fixados (troca de certificado)", {0, editor}, {outroFixado, fixado}, ""},
      {"outro editor", {0, outro}, {fixado}, "o instalador foi assinado por outro editor, não pelo KOV"},
      {"fixado é prefixo", {0, editor}, {fixado.substr(0, 63)}, "o instalador foi assinado por outro editor, não pelo KOV"},
      {"sem signatário lido", {0, std::nullopt}, {fixado}, "não foi possível ler quem assinou o instalador"},
      {"signatário vazio", {0, Bytes{}}, {fixado}, "não foi possível ler quem assinou o instalador"},
      {"build sem editor", {0, editor}, {}, "esta versão não tem o certificado do editor para conferir o instalador"},
      {"TRUST_E_NOSIGNATURE", {0x800B0100, std::nullopt}, {fixado}, "o instalador baixado não tem assinatura digital"},
      {"TRUST_E_SUBJECT_FORM_UNKNOWN", {0x800B0003, std::nullopt}, {fixado}, "o instalador baixado não tem assinatura digital"},
      // The signer is the publisher, yet the file or the chain is not sound: still refused.
      {"TRUST_E_BAD_DIGEST", {0x80096010, editor}, {fixado}, "o instalador baixado foi alterado depois de assinado"},
      {"CERT_E_UNTRUSTEDROOT", {0x800B0109, editor}, {fixado},
       "a assinatura do instalador não vem de uma autoridade em que o Windows confia"},
      {"CERT_E_CHAINING", {0x800B010A, editor}, {fixado},
       "a assinatura do instalador não vem de uma autoridade em que o Windows confia"},
      {"CERT_E_EXPIRED", {0x800B0101, editor}, {fixado}, "o certificado que assinou o instalador está vencido"},
      {"CERT_E_REVOKED", {0x800B010C, editor}, {fixado}, "o certificado que assinou o instalador foi revogado"},
      {"TRUST_E_EXPLICIT_DISTRUST", {0x800B0111, editor}, {fixado}, "o certificado que assinou o instalador foi revogado"},
      {"código sem nome", {0x80092026, editor}, {fixado}, "a assinatura do instalador não foi aceita pelo Windows (0x80092026)"},
  };
  for (const auto& c : casos) {
    // SCOPED_TRACE labels any failure with the case's name.
    SCOPED_TRACE(c.nome);
    const auto r = conferirEditor(c.r, c.fixados);
    if (c.erro.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error()->Error();
    } else {
      // ASSERT ends the whole test on an unexpected acceptance, so error() is never read from a
      // success.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error()->Error(), c.erro);
    }
  }
}

// Outside Windows nothing is trusted, whatever the build pins.
TEST(ConferirEditor, SemAuthenticodeNadaPassa) {
  // Both the raw verifier and the full check are exercised, so acceptance at either level fails
  // the test.
  EXPECT_EQ(verificadorDoSistema()->Verificar("/bin/sh").codigo, confianca::FormatoDesconhecido);
  EXPECT_FALSE(conferirInstaladorAssinado("/bin/sh").has_value());
}

}  // namespace
}  // namespace kov
