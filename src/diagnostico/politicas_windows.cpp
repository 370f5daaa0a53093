// On Windows Chrome and Edge read their policies from the registry, machine (HKLM) over
// user (HKCU); a list policy is a subkey whose values "1", "2", … name one host each.
#include <windows.h>

#include "comum/utf16.h"
#include "diagnostico/politicas.h"
#include "registro/registro_windows.h"

namespace kov {
namespace {

// Closes the registry handle when it goes out of scope, on every return path.
struct Chave {
  HKEY h = nullptr;
  ~Chave() {
    if (h != nullptr) ::RegCloseKey(h);
  }
};

struct ChavePoliticas {
  const char* navegador;
  const wchar_t* chave;
};

constexpr ChavePoliticas chaves[] = {
    {"Google Chrome", L"SOFTWARE\\Policies\\Google\\Chrome"},
    {"Microsoft Edge", L"SOFTWARE\\Policies\\Microsoft\\Edge"},
};

// A missing subkey gives nullopt (not set). Otherwise each REG_SZ value becomes one entry; values
// of other types, and names that do not fit the 256-character buffer, are skipped.
std::optional<std::vector<std::string>> lista(HKEY politica, const wchar_t* nome) {
  Chave k;
  if (::RegOpenKeyExW(politica, nome, 0, KEY_QUERY_VALUE, &k.h) != ERROR_SUCCESS) return std::nullopt;
  std::vector<std::string> r;
  for (DWORD i = 0;; ++i) {
    wchar_t valor[256];
    DWORD n = 256, tipo = 0, bytes = 0;
    const LSTATUS s = ::RegEnumValueW(k.h, i, valor, &n, nullptr, &tipo, nullptr, &bytes);
    if (s == ERROR_NO_MORE_ITEMS) break;
    if (s != ERROR_SUCCESS || tipo != REG_SZ) continue;
    // The size comes from the enumeration, with one more character for a terminator. The resize
    // below cuts at the first null, whether or not the stored data ended in one.
    std::wstring texto(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD tamanho = static_cast<DWORD>(texto.size() * sizeof(wchar_t));
    if (::RegQueryValueExW(k.h, valor, nullptr, &tipo, reinterpret_cast<BYTE*>(texto.data()), &tamanho) !=
        ERROR_SUCCESS) {
      continue;
    }
    texto.resize(wcsnlen(texto.c_str(), texto.size()));
    r.push_back(estreito(texto));
  }
  return r;
}

// If the key is absent, the result has no origin and no values. Otherwise the origin is the root's
// name followed by the key path.
PoliticasNavegador ler(HKEY raiz, const char* nomeRaiz, const ChavePoliticas& c) {
  PoliticasNavegador p{c.navegador, {}, {}, {}, {}};
  Chave k;
  if (::RegOpenKeyExW(raiz, c.chave, 0, KEY_READ, &k.h) != ERROR_SUCCESS) return p;
  p.origens.push_back(std::string(nomeRaiz) + estreito(c.chave));
  DWORD v = 0, tipo = 0, n = sizeof(v);
  if (::RegQueryValueExW(k.h, L"NativeMessagingUserLevelHosts", nullptr, &tipo, reinterpret_cast<BYTE*>(&v), &n) ==
          ERROR_SUCCESS &&
      tipo == REG_DWORD) {
    // Any nonzero DWORD means true. A value of another type leaves the policy unset.
    p.hostsDoUsuario = v != 0;
  }
  p.permitidos = lista(k.h, L"NativeMessagingAllowlist");
  p.bloqueados = lista(k.h, L"NativeMessagingBlocklist");
  return p;
}

}  // namespace

std::vector<PoliticasNavegador> lerPoliticas() {
  std::vector<PoliticasNavegador> r;
  for (const ChavePoliticas& c : chaves) {
    // The machine key is the strong side, and the user's key fills only what the machine leaves
    // unset.
    r.push_back(juntarPoliticas(ler(HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE\\", c),
                                ler(HKEY_CURRENT_USER, "HKEY_CURRENT_USER\\", c)));
  }
  return r;
}

bool registradoParaTodos() {
  // True when any browser's key at machine level points to a manifest.
  for (const ChaveNavegador& c : chavesNavegadores(tabelaPadrao(), true)) {
    if (c.manifesto) return true;
  }
  return false;
}

}  // namespace kov
