// Test tool for the update road under Wine, driven by estrada_windows.py:
//   kov-estrada-teste baixar <url> <limit> <stall s> <overall s>
//       "ok <bytes> <sha256>" or "erro <text>"
//   kov-estrada-teste assinatura <file> <pinned sha256>
//       "codigo 0x<WinVerifyTrust> signatario <sha256 of the signer|-> <ok|recusado: text>"
//   kov-estrada-teste confiar <ca.der>
//       adds the CA to the user's root store of this Wine prefix (Wine's crypt32 does not
//       delete from that store: the test removes the registry key itself)
// Arguments are read as UTF-16 from the command line: Windows' narrow argv is the ANSI code
// page, not UTF-8.
#include <windows.h>
#include <shellapi.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "atualizacao/assinatura_editor.h"
#include "atualizacao/baixar_https.h"
#include "comum/cripto/resumo.h"
#include "comum/utf16.h"

namespace {

using namespace kov;

std::vector<std::wstring> argumentos() {
  int n = 0;
  LPWSTR* v = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::wstring> r(v, v + n);
  ::LocalFree(v);
  return r;
}

int baixar(const std::vector<std::wstring>& a) {
  OpcoesTransporte o;
  o.tempoSemProgressoSegundos = std::stol(a[4]);
  o.tempoLimiteSegundos = std::stol(a[5]);
  auto r = baixarCom(estreito(a[2]), std::stoul(a[3]), o);
  if (!r) {
    std::printf("erro %s\n", r.error()->Error().c_str());
    return 1;
  }
  std::printf("ok %zu %s\n", r->size(), hex(sha256(*r)).c_str());
  return 0;
}

int assinatura(const std::vector<std::wstring>& a) {
  const auto r = verificadorDoSistema()->Verificar(std::filesystem::path(a[2]));
  const auto decisao = conferirEditor(r, {estreito(a[3])});
  std::printf("codigo 0x%08X signatario %s %s\n", r.codigo, r.signatario ? hex(sha256(*r.signatario)).c_str() : "-",
              decisao ? "ok" : ("recusado: " + decisao.error()->Error()).c_str());
  return decisao ? 0 : 1;
}

int confiar(const std::vector<std::wstring>& a) {
  std::ifstream f(std::filesystem::path(a[2]), std::ios::binary);
  const std::string der((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  HCERTSTORE loja = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  if (!loja || der.empty()) return 2;
  const BOOL ok = ::CertAddEncodedCertificateToStore(loja, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                     static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                     nullptr);
  ::CertCloseStore(loja, 0);
  return ok ? 0 : 3;
}

}  // namespace

int main() {
  const auto a = argumentos();
  if (a.size() == 6 && a[1] == L"baixar") return baixar(a);
  if (a.size() == 4 && a[1] == L"assinatura") return assinatura(a);
  if (a.size() == 3 && a[1] == L"confiar") return confiar(a);
  return 2;
}
