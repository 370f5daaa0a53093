// Outside Windows there is no Authenticode check: nothing here is ever trusted.
#include "atualizacao/assinatura_editor.h"

namespace kov {
namespace {

class SemAuthenticode final : public VerificadorAssinatura {
 public:
  ResultadoConfianca Verificar(const std::filesystem::path&) override { return {confianca::FormatoDesconhecido, {}}; }
};

}  // namespace

std::unique_ptr<VerificadorAssinatura> verificadorDoSistema() { return std::make_unique<SemAuthenticode>(); }

}  // namespace kov
