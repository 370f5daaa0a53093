// Test tool for the installer test under Wine: the "atualizar" action with the real
// Authenticode check and silent-installer start, its download answered from a local file.
//   kov-atualizar-teste <installer.exe> <sha256 the manifest publishes> <pinned publisher sha256>
// The pinned publisher stands in for the one a release build fixes. Arguments are read as
// UTF-16 (Windows' narrow argv is the ANSI code page). Prints the answer ("ok" or
// "<code> <message>"); the installer, once started, runs on.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "atualizacao/assinatura_editor.h"
#include "atualizacao/atualizacao.h"
#include "comum/json_escritor.h"
#include "comum/utf16.h"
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

int main() {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argc != 4) return 2;
  const std::filesystem::path arquivo(argv[1]);
  const std::string sha256Publicado = estreito(argv[2]);
  const std::string editor = estreito(argv[3]);
  ::LocalFree(argv);
  std::ifstream f(arquivo, std::ios::binary);
  const Bytes instalador((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::string url = baseDownload + "KOV-Assinador-Instalador.exe";
  json::Escritor m;
  m.abrirObjeto().chave("versao").texto("99.0.0").chave("url").texto(url).chave("sha256").texto(sha256Publicado);
  m.chave("tamanho").inteiro(static_cast<std::int64_t>(instalador.size())).fecharObjeto();
  const std::string manifesto = m.tirar();

  OpcoesAtualizacao o;
  o.semAtualizacao = false;
  o.baixar = [&](const std::string& pedida, std::size_t) -> Resultado<Bytes> {
    if (pedida == urlManifesto) return Bytes(manifesto.begin(), manifesto.end());
    if (pedida == url) return instalador;
    return falha("endereço desconhecido: " + pedida);
  };
  o.conferirInstalador = [&](const std::filesystem::path& p) {
    return conferirEditor(verificadorDoSistema()->Verificar(p), {editor});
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
