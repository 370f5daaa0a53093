#pragma once
/// The "diagnostico" command: a report in Portuguese of what the host finds on this
/// machine. It never asks for a PIN and never signs.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "certstore/certstore.h"
#include "comum/cripto/certificado_x509.h"
#include "diagnostico/politicas.h"

namespace kov {

class ExecutorDialogo;

/// What the report looks at; the command uses ambienteDiagnostico().
struct AmbienteDiagnostico {
  std::vector<std::string> manifestos;     ///< browser manifest paths, in browser order
  std::vector<std::string> manifestosSistema;  ///< the package's manifest paths, for every user
  std::vector<std::string> extensoesSistema;   ///< the package's extension pre-registrations
  std::vector<std::string> isolados;       ///< one line per sandboxed browser found (snap, Flatpak)
  std::string executavel;                  ///< this executable (empty when unknown)
  ExecutorDialogo* dialogo = nullptr;      ///< the dialog runner
  std::shared_ptr<certstore::Store> loja;  ///< the certificate store
  std::int64_t agora = 0;                  ///< the instant eligibility is judged at
  std::vector<PoliticasNavegador> politicas;  ///< the browsers' policies on native hosts
  bool registradoParaTodos = false;        ///< registered for every user of the computer
};

/// The real machine: registered manifests, this executable, `dialogo`, the platform's
/// default store, the current time.
AmbienteDiagnostico ambienteDiagnostico(ExecutorDialogo& dialogo);

/// Prints the report for the real machine with its dialog runner `dialogo`; gives the exit
/// status (always 0).
int diagnostico(std::ostream& saida, ExecutorDialogo& dialogo);
/// Prints the report for `amb`; gives the exit status (always 0).
int diagnostico(std::ostream& saida, const AmbienteDiagnostico& amb);

/// Why `c` may not sign at `agora`, naming the first failing test; empty when it may.
std::string motivoInelegivel(const CertificadoX509& c, std::int64_t agora);

/// Platform part of the report: the key sources behind `loja` (database, modules, tokens).
void descreverFontes(std::ostream& saida, certstore::Store& loja);

}  // namespace kov
