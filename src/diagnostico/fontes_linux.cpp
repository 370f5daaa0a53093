// Key sources on Linux: the NSS databases (the browser's and Firefox's profiles), the
// PKCS#11 modules with where each was found, their tokens, and what the last listing got
// from each.
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "certstore/pkcs11/pkcs11_store.h"
#include "comum/texto.h"
#include "diagnostico/diagnostico.h"

namespace kov {
namespace {

// Token fields, module names and descriptions come from the module, paths and profile
// names from files other programs write: one line each, no terminal control sequence.
constexpr std::size_t kLimiteCampo = 256;
// Every module, path or profile string printed in this file passes through here, so each field is
// capped at kLimiteCampo characters.
std::string limpo(const std::string& s) { return textoSeguro(s, kLimiteCampo); }

// Two decimals with the point turned into a comma, as Portuguese writes numbers: 1.5 becomes "1,50
// s". Only '.' is replaced, so output that already has a comma stays as it is.
std::string segundos(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", s);
  std::string r = b;
  for (char& c : r) {
    if (c == '.') c = ',';
  }
  return r + " s";
}

// Singular only for exactly 1: 0 gives "0 certificados", 1 gives "1 certificado".
std::string certificados(int n) { return std::to_string(n) + (n == 1 ? " certificado" : " certificados"); }

// One line per database, with its state chosen in this order: not found, found but failed to open,
// found with a count (a negative count means none was taken), and found with nothing more known.
void descreverBancos(std::ostream& saida, const certstore::pkcs11::Report& r) {
  saida << "Bancos de certificados (A1), abertos só para leitura:\n";
  if (r.databases.empty()) saida << "  (nenhum)\n";
  for (const auto& b : r.databases) {
    saida << "  " << limpo(b.name);
    // "~/.pki/nssdb" already says where it is.
    const bool mesmoLugar = b.dir == b.name || (b.name.starts_with("~/") && b.dir.ends_with(b.name.substr(1)));
    if (!mesmoLugar) saida << " (" << limpo(b.dir) << ")";
    // Where the database was seen is printed only when it says more than its name.
    if (!b.foundIn.empty() && b.foundIn != b.name) saida << ", visto em " << limpo(b.foundIn);
    saida << ": ";
    if (!b.found) {
      saida << "não encontrado (sem cert9.db)\n";
    } else if (!b.error.empty()) {
      saida << "encontrado, mas não pôde ser aberto: " << limpo(b.error) << "\n";
    } else if (b.certificates >= 0) {
      saida << "encontrado, " << certificados(b.certificates) << "\n";
    } else {
      saida << "encontrado\n";
    }
  }
  // A negative time means the databases were not timed, so no line is printed.
  if (r.databaseSeconds >= 0) saida << "  tempo de leitura dos bancos: " << segundos(r.databaseSeconds) << "\n";
  saida << "\n";
}

void descreverToken(std::ostream& saida, const certstore::pkcs11::TokenReport& t) {
  if (t.label.empty()) {
    saida << "    token sem rótulo";
  } else {
    saida << "    token \"" << limpo(t.label) << "\"";
  }
  if (!t.manufacturer.empty()) saida << ", fabricante " << limpo(t.manufacturer);
  if (!t.model.empty()) saida << ", modelo " << limpo(t.model);
  if (!t.serial.empty()) saida << ", série " << limpo(t.serial);
  // Locked is tested before final try, and final try before count low, so at most one PIN warning
  // shows and it is the most serious one.
  if (t.flags & CKF_USER_PIN_LOCKED) saida << " — PIN bloqueado";
  else if (t.flags & CKF_USER_PIN_FINAL_TRY) saida << " — última tentativa de PIN";
  else if (t.flags & CKF_USER_PIN_COUNT_LOW) saida << " — poucas tentativas de PIN restantes";
  // Not-initialized does not depend on the PIN state and can follow any PIN warning.
  if ((t.flags & CKF_TOKEN_INITIALIZED) == 0) saida << " — não inicializado";
  if (!t.sameAs.empty()) saida << " — o mesmo token já aparece em " << limpo(t.sameAs) << " (lido uma vez só)";
  saida << "\n";
}

// What the search of sources left out and why: a file that is no regular file, a path
// with control characters, a module a sandboxed browser could have written.
void descreverDeixados(std::ostream& saida, const std::vector<certstore::pkcs11::SkippedSource>& deixados) {
  // With nothing skipped, not even the heading is written.
  if (deixados.empty()) return;
  saida << "Deixados de lado:\n";
  for (const auto& d : deixados) {
    saida << "  " << limpo(d.shown);
    if (!d.foundIn.empty() && d.foundIn != d.shown) saida << ", visto em " << limpo(d.foundIn);
    saida << ": " << limpo(d.reason) << "\n";
  }
  saida << "\n";
}

}  // namespace

void descreverFontes(std::ostream& saida, certstore::Store& loja) {
  // A store that is not the PKCS#11 one writes nothing. Survey runs once, and its report feeds
  // both the databases and the modules below.
  auto* p11 = dynamic_cast<certstore::pkcs11::PKCS11Store*>(&loja);
  if (p11 == nullptr) return;
  certstore::pkcs11::Report r = p11->Survey();

  saida << "Onde os certificados são procurados, nesta ordem:\n"
           "  1. bancos de certificados: ~/.pki/nssdb, ~/.local/share/pki/nssdb (ou o de $XDG_DATA_HOME),\n"
           "     o do Chromium snap, o de cada navegador da família Chromium do Flathub\n"
           "     e o de cada perfil do Firefox (comum, snap, flatpak)\n"
           "  2. módulos PKCS#11 registrados no p11-kit\n"
           "  3. módulos listados no pkcs11.txt ao lado de cada um desses bancos\n"
           "     (de um navegador isolado, só os que ele não poderia ter escrito)\n"
           "  4. módulos de fabricantes de tokens instalados sem registro\n\n";

  descreverBancos(saida, r);
  // The skipped sources come from a separate SearchSources run over the default places, not from
  // the report r.
  descreverDeixados(saida, certstore::pkcs11::SearchSources(certstore::pkcs11::DefaultSourcePlaces()).skipped);

  saida << "Módulos PKCS#11: " << r.modules.size() << "\n";
  for (const auto& m : r.modules) {
    saida << "  " << limpo(m.name);
    // The path is shown only when it differs from the name the module is listed under.
    if (!m.path.empty() && m.path != m.name) saida << " (" << limpo(m.path) << ")";
    if (!m.description.empty()) saida << " — " << limpo(m.description);
    saida << "\n";
    if (!m.foundIn.empty()) {
      saida << "    registrado em: ";
      for (std::size_t i = 0; i < m.foundIn.size(); ++i) saida << (i ? ", " : "") << limpo(m.foundIn[i]);
      saida << "\n";
    }
    if (m.trustPolicy) saida << "    módulo de confiança (autoridades certificadoras): não é pesquisado\n";
    // The listing line appears only when the listing was timed, and its count only when one was
    // taken (non-negative).
    if (m.listingSeconds >= 0) {
      saida << "    listagem: " << segundos(m.listingSeconds);
      if (m.certificates >= 0) saida << ", " << certificados(m.certificates);
      saida << "\n";
    }
    if (!m.error.empty()) saida << "    erro: " << limpo(m.error) << "\n";
    // "No token" is written only when no error and no trust-policy note already explains the empty
    // token list.
    if (m.tokens.empty() && m.error.empty() && !m.trustPolicy) saida << "    nenhum token ou cartão presente\n";
    for (const auto& t : m.tokens) descreverToken(saida, t);
  }
  saida << "\n";
}

}  // namespace kov
