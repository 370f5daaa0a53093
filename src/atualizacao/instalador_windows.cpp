// The installer on Windows: written into a new folder of the user's temporary folder (the
// profile's, which only the user can reach), started silently (/S) and waited for. It moves
// this running program aside rather than overwriting it, so the host can wait for its exit
// code and tell the user when it refused.
#include "atualizacao/instalador.h"

#include <windows.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "comum/utf16.h"

namespace kov {
namespace {

// The texts name no path: they reach the user's answer, and a path carries the login name.
std::string erroDoSistema(const std::string& onde, DWORD codigo) {
  return onde + ": " + std::system_category().message(static_cast<int>(codigo));
}

struct Arquivo {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Arquivo() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

}  // namespace

Resultado<std::filesystem::path> gravarInstalador(const std::filesystem::path& base, BytesVista corpo) {
  std::filesystem::path raiz = base;
  std::error_code ec;
  if (raiz.empty()) {
    raiz = std::filesystem::temp_directory_path(ec);
    if (ec) return falha(ec.message());
  }
  // A name nobody can guess; CreateDirectory fails on any name already there.
  std::filesystem::path pasta;
  for (int tentativa = 0; tentativa < 8 && pasta.empty(); ++tentativa) {
    unsigned char b[6];
    if (RAND_bytes(b, sizeof b) != 1) return falha("sem números aleatórios para a pasta do instalador");
    char nome[16];
    std::snprintf(nome, sizeof nome, "%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    const std::filesystem::path candidata = raiz / (std::string(prefixoPastaTemporaria) + nome);
    if (::CreateDirectoryW(candidata.c_str(), nullptr)) {
      pasta = candidata;
    } else if (::GetLastError() != ERROR_ALREADY_EXISTS) {
      return falha(erroDoSistema("criar a pasta do instalador", ::GetLastError()));
    }
  }
  if (pasta.empty()) return falha("não foi possível criar a pasta do instalador");
  const std::filesystem::path arquivo = pasta / nomeInstalador;
  // A half-written installer is of no use to anyone: on failure the folder goes too.
  auto desistir = [&](const std::string& onde, DWORD codigo) {
    std::filesystem::remove_all(pasta, ec);
    return falha(erroDoSistema(onde + " do instalador", codigo));
  };
  {
    Arquivo f;
    f.h = ::CreateFileW(arquivo.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f.h == INVALID_HANDLE_VALUE) return desistir("CreateFile", ::GetLastError());
    std::size_t feito = 0;
    while (feito < corpo.size()) {
      const DWORD parte = static_cast<DWORD>(std::min<std::size_t>(corpo.size() - feito, 1u << 20));
      DWORD n = 0;
      if (!::WriteFile(f.h, corpo.data() + feito, parte, &n, nullptr) || n == 0) {
        return desistir("WriteFile", ::GetLastError());
      }
      feito += n;
    }
    if (!::FlushFileBuffers(f.h)) return desistir("FlushFileBuffers", ::GetLastError());
  }
  return arquivo;
}

Resultado<FimInstalador> iniciarInstaladorSilencioso(const std::filesystem::path& caminho,
                                                     std::chrono::milliseconds prazo) {
  // The command line is the quoted path and /S; no shell, no search of PATH.
  std::wstring linha = L"\"" + caminho.wstring() + L"\" /S";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Detached from our console and our pipes: the browser's channel must close when this
  // host ends, not stay open while the installer runs.
  if (!::CreateProcessW(caminho.c_str(), linha.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, caminho.parent_path().c_str(), &si,
                        &pi)) {
    return falha(erroDoSistema("iniciar o instalador", ::GetLastError()));
  }
  ::CloseHandle(pi.hThread);
  // Below INFINITE: a late installer is answered as late, never waited for forever.
  const auto ms = std::min<std::chrono::milliseconds::rep>(prazo.count(), INFINITE - 1);
  const DWORD espera = ::WaitForSingleObject(pi.hProcess, static_cast<DWORD>(std::max<decltype(ms)>(ms, 0)));
  DWORD codigo = 0;
  const bool terminou = espera == WAIT_OBJECT_0;
  const bool lido = terminou && ::GetExitCodeProcess(pi.hProcess, &codigo);
  const DWORD erro = ::GetLastError();
  ::CloseHandle(pi.hProcess);
  if (espera == WAIT_TIMEOUT) return FimInstalador{};
  if (!terminou) return falha(erroDoSistema("esperar o instalador", erro));
  if (!lido) return falha(erroDoSistema("ler o resultado do instalador", erro));
  return FimInstalador{codigo};
}

Resultado<void> instaladorSilenciosoDisponivel() { return {}; }

}  // namespace kov
