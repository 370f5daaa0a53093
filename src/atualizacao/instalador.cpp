// The installer on POSIX systems: written into a private folder; there is no silent
// installer to start.
#include "atualizacao/instalador.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "comum/descritor.h"

namespace kov {
namespace {

// The texts name no path: they reach the user's answer, and a path carries the login name.
std::string erroDoSistema(const std::string& onde, int codigo) {
  return onde + ": " + std::generic_category().message(codigo);
}

}  // namespace

Resultado<std::filesystem::path> gravarInstalador(const std::filesystem::path& base, BytesVista corpo) {
  std::filesystem::path raiz = base;
  if (raiz.empty()) {
    std::error_code ec;
    raiz = std::filesystem::temp_directory_path(ec);
    if (ec) return falha(ec.message());
  }
  std::string modelo = (raiz / (std::string(prefixoPastaTemporaria) + "XXXXXX")).string();
  std::vector<char> buf(modelo.begin(), modelo.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return falha(erroDoSistema("criar a pasta do instalador", errno));
  const std::filesystem::path pasta(buf.data());
  const std::filesystem::path arquivo = pasta / nomeInstalador;
  // A half-written installer is of no use to anyone: on failure the folder goes too.
  struct Limpa {
    std::filesystem::path pasta;
    bool manter = false;
    ~Limpa() {
      std::error_code ec;
      if (!manter) std::filesystem::remove_all(pasta, ec);
    }
  } limpa{pasta};
  // mkdtemp's 0700 passes through the umask too; without x the installer is unreachable.
  if (::chmod(pasta.c_str(), 0700) != 0) return falha(erroDoSistema("chmod da pasta do instalador", errno));

  Descritor fd(::open(arquivo.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd.valido()) return falha(erroDoSistema("criar o instalador", errno));
  // The umask may have taken bits away; the installer must be runnable by its owner.
  if (::fchmod(fd.fd(), 0700) != 0) return falha(erroDoSistema("chmod do instalador", errno));
  std::size_t feito = 0;
  while (feito < corpo.size()) {
    ssize_t n = ::write(fd.fd(), corpo.data() + feito, corpo.size() - feito);
    if (n < 0) {
      if (errno == EINTR) continue;
      return falha(erroDoSistema("gravar o instalador", errno));
    }
    feito += std::size_t(n);
  }
  if (fd.fechar() != 0) return falha(erroDoSistema("fechar o instalador", errno));
  limpa.manter = true;
  return arquivo;
}

Resultado<FimInstalador> iniciarInstaladorSilencioso(const std::filesystem::path&, std::chrono::milliseconds) {
  return falha(instaladorSilenciosoDisponivel().error());
}

Resultado<void> instaladorSilenciosoDisponivel() { return falha("a atualização automática só existe no Windows"); }

}  // namespace kov
