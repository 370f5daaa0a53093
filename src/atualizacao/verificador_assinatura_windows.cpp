// The installer's Authenticode signature through WinVerifyTrust, and the certificate that
// signed it read from the same verification's state.
#include "atualizacao/assinatura_editor.h"

#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

namespace kov {
namespace {

class VerificadorWindows final : public VerificadorAssinatura {
 public:
  ResultadoConfianca Verificar(const std::filesystem::path& arquivo) override {
    const std::wstring caminho = arquivo.wstring();
    WINTRUST_FILE_INFO info{};
    info.cbStruct = sizeof info;
    info.pcwszFilePath = caminho.c_str();
    WINTRUST_DATA dados{};
    dados.cbStruct = sizeof dados;
    dados.dwUIChoice = WTD_UI_NONE;
    // The signer is pinned below, so a revocation list fetched over the network adds no
    // safety here and could hold the host for a long time on a proxied or offline PC.
    dados.fdwRevocationChecks = WTD_REVOKE_NONE;
    dados.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
    dados.dwUnionChoice = WTD_CHOICE_FILE;
    dados.pFile = &info;
    dados.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID acao = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // INVALID_HANDLE_VALUE: no window of any kind, whatever the policy says.
    const LONG rc = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &acao, &dados);

    ResultadoConfianca r;
    r.codigo = static_cast<std::uint32_t>(rc);
    if (dados.hWVTStateData) {
      if (CRYPT_PROVIDER_DATA* prov = ::WTHelperProvDataFromStateData(dados.hWVTStateData)) {
        if (CRYPT_PROVIDER_SGNR* sgnr = ::WTHelperGetProvSignerFromChain(prov, 0, FALSE, 0)) {
          if (CRYPT_PROVIDER_CERT* cert = ::WTHelperGetProvCertFromChain(sgnr, 0); cert && cert->pCert) {
            const auto* der = cert->pCert->pbCertEncoded;
            r.signatario = Bytes(der, der + cert->pCert->cbCertEncoded);
          }
        }
      }
    }
    dados.dwStateAction = WTD_STATEACTION_CLOSE;
    ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &acao, &dados);
    return r;
  }
};

}  // namespace

std::unique_ptr<VerificadorAssinatura> verificadorDoSistema() { return std::make_unique<VerificadorWindows>(); }

}  // namespace kov
