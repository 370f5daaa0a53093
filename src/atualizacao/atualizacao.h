#pragma once
/// Self-update: version check against the published manifest, download, SHA-256 check
/// and start of the new installer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "comum/bytes.h"
#include "comum/erro.h"
#include "servico/acao.h"

namespace kov {

class Loja;

/// The published version manifest.
struct InfoVersao {
  std::string Versao;
  std::string URL;
  std::string SHA256;
  std::int64_t Tamanho = 0;
};

/// Largest manifest body accepted.
inline constexpr std::size_t limiteManifesto = 65536;
/// Largest installer body accepted (50 MiB).
inline constexpr std::size_t limiteInstalador = 52428800;
/// Name of the installer file written into the temporary folder.
inline constexpr const char* nomeInstalador = "KOV-Assinador-Instalador.exe";
/// Prefix of the temporary folder the installer is written into.
inline constexpr const char* prefixoPastaTemporaria = "kov-assinador-";

/// Host of the maker's web site.
extern const std::string siteFabricante;
/// Where the version manifest is published.
extern const std::string urlManifesto;
/// Every installer URL must begin with this.
extern const std::string baseDownload;
/// True when this build has the update road turned off.
extern const bool semAtualizacao;

/// Time the update road has, from the user's yes to the installer's end.
inline constexpr std::chrono::seconds prazoAtualizacao{300};

/// How a started installer ended: its exit code, or nothing when it had not ended in time.
using FimInstalador = std::optional<std::uint32_t>;

/// Fetches `url`, giving at most `limite` bytes of body.
using FuncaoBaixar = std::function<Resultado<Bytes>(const std::string& url, std::size_t limite)>;
/// Starts the installer at `caminho` and waits for its end, at most `prazo`.
using FuncaoAbrirInstalador =
    std::function<Resultado<FimInstalador>(const std::filesystem::path& caminho, std::chrono::milliseconds prazo)>;
/// Whether the installer written at `caminho` is the publisher's; the error says why not.
using FuncaoConferirInstalador = std::function<Resultado<void>(const std::filesystem::path& caminho)>;
/// Whether an installer can be started here at all; the error says why not.
using FuncaoInstaladorDisponivel = std::function<Resultado<void>()>;

/// The download used by the update actions (replaceable).
extern FuncaoBaixar baixar;
/// The installer start used by `atualizar` (replaceable; starts as iniciarInstaladorSilencioso).
extern FuncaoAbrirInstalador abrirInstalador;
/// The publisher check of a downloaded installer (replaceable; starts as
/// conferirInstaladorAssinado: Authenticode, signed by the publisher fixed at build time).
extern FuncaoConferirInstalador conferirInstalador;
/// Asked by `atualizar` before anything is downloaded (replaceable; starts as
/// instaladorSilenciosoDisponivel).
extern FuncaoInstaladorDisponivel instaladorDisponivel;

/// What the update actions run with; empty members fall back to the globals above.
struct OpcoesAtualizacao {
  bool semAtualizacao = kov::semAtualizacao;
  FuncaoBaixar baixar;
  FuncaoAbrirInstalador abrirInstalador;
  FuncaoInstaladorDisponivel instaladorDisponivel;
  FuncaoConferirInstalador conferirInstalador;
  std::filesystem::path pastaTemporaria;  ///< empty: the system's temporary folder
};

/// The user's message for how the installer ended; empty when it ended well (exit 0).
/// The installer's own failures (each exit code non-zero) record no new version.
std::string falhaDoInstalador(const FimInstalador& fim);

/// True when version text `a` is newer than `b` (dot-separated integers, missing parts 0).
bool versaoMaior(std::string_view a, std::string_view b);

/// Fetches and checks the published manifest.
Resultado<InfoVersao> lerVersaoPublicada(const FuncaoBaixar& funcaoBaixar = {});

/// Action "verificar_atualizacao".
ResultadoAcao verificarAtualizacao(const OpcoesAtualizacao& opcoes = {});

/// Action "atualizar": asks the user, downloads, checks (the published SHA-256, then the
/// publisher's signature), runs the new installer and waits for it (all within
/// prazoAtualizacao of the user's yes). Only an installer that ended with 0 makes it answer
/// "instalando" and end the host.
/// Where no installer can be started it answers so at once, without network or dialog;
/// when the start fails, or the installer fails, the downloaded installer and its folder
/// are removed.
ResultadoAcao atualizar(Loja& loja, std::uintptr_t janelaPai, const OpcoesAtualizacao& opcoes = {});

/// Runs the installer silently and waits for it, at most `prazo`; only Windows builds can,
/// so here it always fails.
Resultado<FimInstalador> iniciarInstaladorSilencioso(const std::filesystem::path& caminho,
                                                     std::chrono::milliseconds prazo);
/// Whether iniciarInstaladorSilencioso can work in this build: here never, with its error.
Resultado<void> instaladorSilenciosoDisponivel();

}  // namespace kov
