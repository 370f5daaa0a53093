// Key sources on Linux: the browser's NSS database and the PKCS#11 modules and tokens.
#include <p11-kit/pkcs11.h>

#include <ostream>

#include "certstore/pkcs11/pkcs11_store.h"
#include "diagnostico/diagnostico.h"

namespace kov {

void descreverFontes(std::ostream& saida, certstore::Store& loja) {
  auto* p11 = dynamic_cast<certstore::pkcs11::PKCS11Store*>(&loja);
  if (p11 == nullptr) return;
  certstore::pkcs11::Report r = p11->Survey();

  saida << "Banco de certificados do navegador";
  if (!r.databaseDir.empty()) saida << " (" << r.databaseDir << ")";
  saida << ": ";
  if (!r.databaseFound) {
    saida << "não encontrado\n";
  } else if (!r.databaseError.empty()) {
    saida << "encontrado, mas não pôde ser aberto: " << r.databaseError << "\n";
  } else {
    saida << "encontrado\n";
  }
  saida << "\n";

  saida << "Módulos PKCS#11: " << r.modules.size() << "\n";
  for (const auto& m : r.modules) {
    saida << "  " << m.name;
    if (!m.path.empty() && m.path != m.name) saida << " (" << m.path << ")";
    if (!m.description.empty()) saida << " — " << m.description;
    saida << "\n";
    if (m.trustPolicy) saida << "    módulo de confiança (autoridades certificadoras): não é pesquisado\n";
    if (!m.error.empty()) saida << "    erro: " << m.error << "\n";
    if (m.tokens.empty() && m.error.empty()) saida << "    nenhum token ou cartão presente\n";
    for (const auto& t : m.tokens) {
      if (t.label.empty()) {
        saida << "    token sem rótulo";
      } else {
        saida << "    token \"" << t.label << "\"";
      }
      if (!t.manufacturer.empty()) saida << ", fabricante " << t.manufacturer;
      if (!t.model.empty()) saida << ", modelo " << t.model;
      if (!t.serial.empty()) saida << ", série " << t.serial;
      if (t.flags & CKF_USER_PIN_LOCKED) saida << " — PIN bloqueado";
      else if (t.flags & CKF_USER_PIN_FINAL_TRY) saida << " — última tentativa de PIN";
      else if (t.flags & CKF_USER_PIN_COUNT_LOW) saida << " — poucas tentativas de PIN restantes";
      if ((t.flags & CKF_TOKEN_INITIALIZED) == 0) saida << " — não inicializado";
      saida << "\n";
    }
  }
  saida << "\n";
}

}  // namespace kov
