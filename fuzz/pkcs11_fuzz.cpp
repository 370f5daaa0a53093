// The PKCS#11 store against the scripted module of the test helpers
// (tests/apoio/modulo_roteirizado), whose every answer comes from the fuzz input.
//
// The module is loaded the way the product loads a vendor library, by path through
// p11-kit, and is driven through the real road: listing with chains and provider names,
// the listing's JSON, signing batches with the PIN asked, and the diagnostics survey.
//
// Nothing may crash or allocate what a module merely claims, and the store must keep its
// side of the protocol whatever the module says: every session it opened is closed,
// every search it started is finished, and a successful C_Initialize is matched by
// C_Finalize.
#include <dirent.h>
#include <pthread.h>

#include <openssl/ec.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apoio/modulo_roteirizado/modulo_roteirizado.h"
#include "certstore/pkcs11/pkcs11_store.h"
#include "comum/json_leitor.h"
#include "dialogo/dialogo.h"
#include "loja/loja_chaveiro.h"
#include "servico/listagem.h"
#include "loja/pedido_pin.h"

namespace {

using namespace kov;
namespace roteirizado = kov::teste::roteirizado;

void exigir(bool condicao) {
  if (!condicao) std::abort();
}

// PIN prompts answered from the script: the PIN, an empty entry, cancel, no dialog.
class DialogoFuzz final : public ExecutorDialogo {
 public:
  RespostaDialogo Mostrar(const std::string&, const std::string&, const std::vector<std::string>&, const std::string&,
                          const std::string&) override {
    return {};
  }
  RespostaSegredo PedirSegredo(const std::string&, const std::string& texto) override {
    // The label reaches the prompt cleaned: one line, no control characters.
    for (unsigned char c : texto) exigir(c >= 0x20 || c == '\n');
    RespostaSegredo r;
    switch (roteirizado::byte() % 4) {
      case 0:
        r.estado = RespostaSegredo::Estado::Digitado;
        for (char c : std::string("1234")) r.valor.acrescentar(c);
        break;
      case 1: r.estado = RespostaSegredo::Estado::Digitado; break;
      case 2: r.estado = RespostaSegredo::Estado::Cancelado; break;
      default: r.estado = RespostaSegredo::Estado::Indisponivel; break;
    }
    return r;
  }
  bool Disponivel() override { return true; }
};

void conferirListagem(const ResultadoAcao& r) {
  if (!r.OK) {
    exigir(!r.Codigo.empty() && !r.Mensagem.empty());
    return;
  }
  exigir(r.Dados.has_value());
  auto v = json::ler(*r.Dados);
  exigir(v.has_value() && v->tipo == json::Tipo::Objeto);
  const json::Valor* lista = v->membro("certificados");
  exigir(lista != nullptr && lista->tipo == json::Tipo::Lista);
  std::set<std::string> ids;
  for (const json::Valor& item : lista->itens) {
    const json::Valor* id = item.membro("id");
    exigir(id != nullptr && id->tipo == json::Tipo::Texto && ids.insert(id->texto).second);
    const json::Valor* provedor = item.membro("provedor");
    exigir(provedor != nullptr && provedor->tipo == json::Tipo::Texto);
    exigir(provedor->texto.ends_with(certstore::pkcs11::kTokenProviderSuffix));
  }
}

void conferirAssinaturas(const Resultado<std::vector<Bytes>>& r, std::size_t pedidas, bool ec) {
  if (!r) {
    exigir(r.error() != nullptr && !r.error()->Error().empty());
    return;
  }
  exigir(r->size() == pedidas);
  for (const Bytes& s : *r) {
    if (ec) {
      // r || s from the token, handed on as DER.
      const unsigned char* p = s.data();
      ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(s.size()));
      exigir(sig != nullptr);
      ECDSA_SIG_free(sig);
    } else {
      exigir(s.size() <= 16384);
    }
  }
}

// Threads of this process. The store calls the module on threads of its own, which end
// only after they have answered; a run waits for them, so that the next one starts from
// the same state and whatever they free counts for the run that made it.
std::size_t tarefas() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

void esperarTarefas(std::size_t quantas) {
  const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (tarefas() > quantas) {
    // With a module that always answers, no thread of the store may stay behind.
    exigir(std::chrono::steady_clock::now() < limite);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

}  // namespace

// Every call into the store starts threads; a fake stack for each (to catch a use of a
// returned frame) costs more than the rest of the run. The plain ASan checks stay.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=0"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  using certstore::pkcs11::PKCS11Store;
  const std::string& caminho = roteirizado::caminho();
  static const bool pilhasPequenas = [] {
    // ASan clears the shadow of a thread's whole stack when the thread ends: with the
    // usual large stacks that, not the store, would take most of a run; small stacks
    // keep the run on the store.
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setstacksize(&a, 1 << 20);
    const bool ok = pthread_setattr_default_np(&a) == 0;
    pthread_attr_destroy(&a);
    return ok;
  }();
  (void)pilhasPequenas;
  if (tamanho == 0) return 0;
  const std::size_t tarefasAntes = tarefas();
  // First byte: the survey before and/or after, how many signatures per batch.
  const std::uint8_t modo = dados[0];
  roteirizado::carregar(dados + 1, tamanho - 1);
  {
    DialogoFuzz dialogo;
    certstore::pkcs11::Settings s;
    s.registeredModules = false;
    s.modulePaths = {caminho};
    // The scripted module answers from this process's memory, so it runs in the process.
    s.modulesInProcess = true;
    s.pins = std::make_shared<kov::PedidoPin>(dialogo);
    LojaChaveiro loja([&] { return std::make_shared<PKCS11Store>(s); }, &dialogo);
    auto survey = [&] {
      if (!loja.Chaveiro) loja.Chaveiro = std::make_shared<PKCS11Store>(s);
      roteirizado::esquecerSlotsDemais();
      auto rel = static_cast<PKCS11Store&>(*loja.Chaveiro).Survey();
      exigir(rel.modules.size() == 1);
      // A module that answers nonsense is reported as broken, not listed as empty.
      if (roteirizado::slotsDemais()) exigir(rel.modules[0].error.find("C_GetSlotList") != std::string::npos);
    };
    if (modo & 1) survey();
    conferirListagem(listar(loja));
    const std::size_t pedidas = 1 + (modo >> 2) % 3;
    const std::vector<Bytes> digests(pedidas, Bytes(32, 0x5a));
    int assinadas = 0;
    for (const auto& [id, identidade] : loja.Identidades) {
      if (++assinadas > 3) break;
      auto cert = identidade->Certificate();
      exigir(cert && *cert);
      const Certificado c{*cert, {}, {}};
      conferirAssinaturas(loja.AssinarVarios(c, digests), pedidas, (*cert)->TipoDaChave() == TipoChave::EC);
    }
    if (modo & 2) survey();
  }
  esperarTarefas(tarefasAntes);
  exigir(roteirizado::protocoloCumprido());
  return 0;
}
