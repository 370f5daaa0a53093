// Test tool for the installer test under Wine: the "atualizar" action with the real
// silent-installer start, its download answered from a local installer file.
//   kov-atualizar-teste <installer.exe> <sha256 the manifest publishes>
// Prints the answer ("ok" or "<code> <message>"); the installer, once started, runs on.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "atualizacao/atualizacao.h"
#include "comum/json_escritor.h"
#include "servico/loja.h"

namespace {

using namespace kov;

class LojaQueConfirma final : public Loja {
 public:
  Resultado<Bytes> Assinar(const Certificado&, BytesVista) override { return falha("não assina"); }
  bool Confirmar(std::uintptr_t, const std::string&, const std::string&) override { return true; }
  Resultado<std::vector<Certificado>> Listar() override { return std::vector<Certificado>{}; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::ifstream f(argv[1], std::ios::binary);
  const Bytes instalador((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::string url = baseDownload + "KOV-Assinador-Instalador.exe";
  json::Escritor m;
  m.abrirObjeto().chave("versao").texto("99.0.0").chave("url").texto(url).chave("sha256").texto(argv[2]);
  m.chave("tamanho").inteiro(static_cast<std::int64_t>(instalador.size())).fecharObjeto();
  const std::string manifesto = m.tirar();

  OpcoesAtualizacao o;
  o.semAtualizacao = false;
  o.baixar = [&](const std::string& pedida, std::size_t) -> Resultado<Bytes> {
    if (pedida == urlManifesto) return Bytes(manifesto.begin(), manifesto.end());
    if (pedida == url) return instalador;
    return falha("endereço desconhecido: " + pedida);
  };
  LojaQueConfirma loja;
  const ResultadoAcao r = atualizar(loja, 0, o);
  if (r.OK) {
    std::printf("ok\n");
  } else {
    std::printf("%s %s\n", r.Codigo.c_str(), r.Mensagem.c_str());
  }
  return r.OK ? 0 : 1;
}
