// Registration on Windows. The manifest lives beside the program (`Destino::casa` is that
// folder here); each Chromium-family browser finds it through a key of its own whose
// default value is the manifest's path: under HKEY_CURRENT_USER for this user (no rights
// needed), under HKEY_LOCAL_MACHINE with "--maquina" for every user (an administrator's
// install, the one the browsers still read where policy disables per-user hosts).
#include "registro/registro_windows.h"

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "comum/json_leitor.h"
#include "comum/utf16.h"
#include "comum/utf8.h"

namespace kov {
namespace {

namespace fs = std::filesystem;

HKEY raiz(bool maquina) { return maquina ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

std::string nomeRaiz(bool maquina) { return maquina ? "HKEY_LOCAL_MACHINE\\" : "HKEY_CURRENT_USER\\"; }

Erro erroRegistro(const std::string& operacao, bool maquina, const std::string& chave, LSTATUS codigo) {
  wchar_t* texto = nullptr;
  ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, static_cast<DWORD>(codigo), 0, reinterpret_cast<wchar_t*>(&texto), 0, nullptr);
  std::string motivo = texto != nullptr ? estreito(texto) : "erro " + std::to_string(codigo);
  ::LocalFree(texto);
  while (!motivo.empty() && (motivo.back() == '\n' || motivo.back() == '\r')) motivo.pop_back();
  return novoErro(operacao + " " + nomeRaiz(maquina) + chave + ": " + motivo);
}

struct Chave {
  HKEY h = nullptr;
  ~Chave() {
    if (h != nullptr) ::RegCloseKey(h);
  }
};

std::optional<std::string> valorPadrao(bool maquina, const std::string& chave) {
  Chave k;
  if (::RegOpenKeyExW(raiz(maquina), largo(chave).c_str(), 0, KEY_QUERY_VALUE, &k.h) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  DWORD tipo = 0, n = 0;
  if (::RegQueryValueExW(k.h, nullptr, nullptr, &tipo, nullptr, &n) != ERROR_SUCCESS || tipo != REG_SZ) {
    return std::string();
  }
  std::wstring v(n / sizeof(wchar_t) + 1, L'\0');
  n = static_cast<DWORD>(v.size() * sizeof(wchar_t));
  if (::RegQueryValueExW(k.h, nullptr, nullptr, &tipo, reinterpret_cast<BYTE*>(v.data()), &n) != ERROR_SUCCESS) {
    return std::string();
  }
  v.resize(wcsnlen(v.c_str(), v.size()));
  return estreito(v);
}

// Writes the text value `nome` (nullptr: the key's default value) of `chave`, creating it.
Resultado<void> gravarTexto(bool maquina, const std::string& chave, const wchar_t* nome, const std::string& valor) {
  Chave k;
  LSTATUS s = ::RegCreateKeyExW(raiz(maquina), largo(chave).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                &k.h, nullptr);
  if (s != ERROR_SUCCESS) return falha(erroRegistro("RegCreateKeyEx", maquina, chave, s));
  const std::wstring v = largo(valor);
  s = ::RegSetValueExW(k.h, nome, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                       static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
  if (s != ERROR_SUCCESS) return falha(erroRegistro("RegSetValueEx", maquina, chave, s));
  return {};
}

bool vazia(HKEY r, const std::wstring& chave) {
  Chave k;
  if (::RegOpenKeyExW(r, chave.c_str(), 0, KEY_QUERY_VALUE, &k.h) != ERROR_SUCCESS) return false;
  DWORD subchaves = 1, valores = 1;
  return ::RegQueryInfoKeyW(k.h, nullptr, nullptr, nullptr, &subchaves, nullptr, nullptr, &valores, nullptr, nullptr,
                            nullptr, nullptr) == ERROR_SUCCESS &&
         subchaves == 0 && valores == 0;
}

// Removes `chave`, then each parent the removal left empty (a key holding nothing is one
// the install made to reach ours), never the top "Software" key itself.
void apagarChave(bool maquina, const std::string& chave) {
  std::wstring c = largo(chave);
  if (::RegDeleteKeyW(raiz(maquina), c.c_str()) != ERROR_SUCCESS) return;
  for (auto barra = c.rfind(L'\\'); barra != std::wstring::npos; barra = c.rfind(L'\\')) {
    c.resize(barra);
    if (c.find(L'\\') == std::wstring::npos || !vazia(raiz(maquina), c)) return;
    if (::RegDeleteKeyW(raiz(maquina), c.c_str()) != ERROR_SUCCESS) return;
  }
}

bool porMaquina(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--maquina") != args.end();
}

std::string manifestoEm(const std::string& pasta) {
  return estreito((fs::path(largo(pasta)) / largo(std::string(hostNativo) + ".json")).wstring());
}

// The key the companion extension is pre-registered under, beside Chrome's (the table's first).
std::string externaDe(const TabelaNavegadores& tabela) {
  std::string base;
  for (const std::string& p : tabela.sempre.empty() ? std::vector<std::string>{"Software", "Google", "Chrome"}
                                                    : tabela.sempre.front()) {
    base += p + "\\";
  }
  return base + "Extensions\\" + std::string(extensoesPadrao[3]);
}

bool mesmoCaminho(const std::string& a, const std::string& b) { return utf8::iguaisSemCaixa(a, b); }

}  // namespace

const TabelaNavegadores& tabelaPadrao() { return tabelaWindows(); }

std::string caminhoChave(const std::vector<std::string>& partes) {
  std::string r;
  for (const std::string& p : partes) r += p + "\\";
  return r + "NativeMessagingHosts\\" + hostNativo;
}

std::vector<ChaveNavegador> chavesNavegadores(const TabelaNavegadores& tabela, bool maquina) {
  std::vector<ChaveNavegador> r;
  for (const auto& partes : tabela.sempre) {
    const std::string chave = caminhoChave(partes);
    r.push_back({chave, valorPadrao(maquina, chave)});
  }
  return r;
}

std::string nomeRaizChave(bool maquina) { return nomeRaiz(maquina); }

Resultado<std::string> executavel() {
  if (auto d = executavelDeclarado()) return *d;
  std::wstring caminho(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, caminho.data(), static_cast<DWORD>(caminho.size()));
    if (n == 0) return falha("cannot find executable path");
    if (n < caminho.size()) {
      caminho.resize(n);
      break;
    }
    caminho.resize(caminho.size() * 2);
  }
  return estreito(caminho);
}

// A running program's file cannot be deleted on Windows.
bool executavelApagado() { return false; }

Destino destinoPadrao() {
  auto exe = executavel();
  std::string pasta;
  if (exe) pasta = estreito(fs::path(largo(*exe)).parent_path().wstring());
  return Destino{pasta, &tabelaPadrao(), std::move(exe), false};
}

std::pair<std::vector<std::string>, std::vector<std::string>> pastasNavegadores(const std::string&,
                                                                                const TabelaNavegadores& tabela) {
  std::pair<std::vector<std::string>, std::vector<std::string>> r;
  for (const auto& partes : tabela.sempre) r.first.push_back("HKEY_CURRENT_USER\\" + caminhoChave(partes));
  return r;
}

std::pair<std::vector<std::string>, std::vector<std::string>> pastasNavegadores() {
  return pastasNavegadores({}, tabelaPadrao());
}

std::vector<std::string> manifestosNavegadores(const std::string& casa, const TabelaNavegadores&) {
  return {manifestoEm(casa)};
}

std::vector<std::string> manifestosNavegadores() { return manifestosNavegadores(destinoPadrao().casa, tabelaPadrao()); }

std::string arquivoExtensaoExterna(const std::string&, const TabelaNavegadores& tabela) {
  return "HKEY_CURRENT_USER\\" + externaDe(tabela);
}

Resultado<std::string> gravarAoLado(const std::string& caminho, std::string_view conteudo, mode_t) {
  const fs::path destino(largo(caminho));
  fs::path novo = destino;
  novo += L".novo";
  const HANDLE h = ::CreateFileW(novo.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return falha("open " + caminho + ": erro " + std::to_string(::GetLastError()));
  }
  DWORD escrito = 0;
  const bool ok = ::WriteFile(h, conteudo.data(), static_cast<DWORD>(conteudo.size()), &escrito, nullptr) &&
                  escrito == conteudo.size() && ::FlushFileBuffers(h);
  ::CloseHandle(h);
  if (!ok) {
    ::DeleteFileW(novo.c_str());
    return falha("write " + caminho + ": falhou");
  }
  return estreito(novo.wstring());
}

Resultado<void> trocarPor(const std::string& novo, const std::string& caminho) {
  if (!::MoveFileExW(largo(novo).c_str(), largo(caminho).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD e = ::GetLastError();
    ::DeleteFileW(largo(novo).c_str());
    return falha("rename " + caminho + ": erro " + std::to_string(e));
  }
  return {};
}

Resultado<void> substituirArquivo(const std::string& caminho, std::string_view conteudo, mode_t modo) {
  // A leftover from a run that died between writing and renaming is ours to replace.
  ::DeleteFileW((largo(caminho) + L".novo").c_str());
  auto novo = gravarAoLado(caminho, conteudo, modo);
  if (!novo) return falha(novo.error());
  return trocarPor(*novo, caminho);
}

Resultado<void> escreverManifesto(const std::string& caminho, const std::string& exe,
                                  const std::vector<std::string>& ids) {
  return substituirArquivo(caminho, documentoManifesto(exe, ids), 0644);
}

Resultado<void> instalar(const std::vector<std::string>& args, const Destino& destino) {
  if (!destino.exe) return falha(destino.exe.error());
  if (destino.casa.empty()) return falha("não foi possível saber a pasta deste programa");
  const std::string manifesto = manifestoEm(destino.casa);
  if (auto r = escreverManifesto(manifesto, *destino.exe, idsDaExtensao(args)); !r) return r;
  // Keys made by this run are taken back when a later one fails; keys that were there
  // before the run name this manifest either way, as a second install would make them.
  const bool maquina = porMaquina(args);
  std::vector<std::string> criadas;
  for (const ChaveNavegador& c : chavesNavegadores(*destino.tabela, maquina)) {
    if (auto r = gravarTexto(maquina, c.chave, nullptr, manifesto); !r) {
      for (const std::string& k : criadas) apagarChave(maquina, k);
      return r;
    }
    if (!c.manifesto) criadas.push_back(c.chave);
  }
  for (const std::string& a : args) {
    if (a == "--sem-extensao") return {};
  }
  // Pre-registering the companion extension is a convenience; its failure fails nothing.
  (void)gravarTexto(maquina, externaDe(*destino.tabela), L"update_url", std::string(urlAtualizacaoExtensoes));
  return {};
}

Resultado<void> instalar(const std::vector<std::string>& args) { return instalar(args, destinoPadrao()); }

Resultado<void> desinstalar(const Destino& destino) {
  const std::string nosso = manifestoEm(destino.casa);
  // Only keys naming our manifest are ours; another program's registration stays. Both
  // modes are looked at: the machine's keys go where the user may remove them.
  for (const bool maquina : {false, true}) {
    for (const ChaveNavegador& c : chavesNavegadores(*destino.tabela, maquina)) {
      if (c.manifesto && mesmoCaminho(*c.manifesto, nosso)) apagarChave(maquina, c.chave);
    }
    apagarChave(maquina, externaDe(*destino.tabela));
  }
  std::ifstream f(fs::path(largo(nosso)), std::ios::binary);
  if (f) {
    std::string texto((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    f.close();
    auto doc = json::ler(texto);
    const json::Valor* p = doc && doc->tipo == json::Tipo::Objeto ? doc->membro("path") : nullptr;
    if (!destino.exe || (p != nullptr && p->tipo == json::Tipo::Texto && mesmoCaminho(p->texto, *destino.exe))) {
      ::DeleteFileW(largo(nosso).c_str());
    }
  }
  return {};
}

Resultado<void> desinstalar() { return desinstalar(destinoPadrao()); }

}  // namespace kov
