#pragma once
/// Registration of the host with the Chromium-family browsers.
#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comum/erro.h"
#include "comum/extensoes.h"
#include "comum/pasta_pessoal.h"
#include "registro/isolados.h"

namespace kov {

/// Name of the native-messaging host.
inline constexpr const char* hostNativo = "br.com.kovpdf.assinador";

/// Extension IDs every manifest admits, in this order; the fourth is the one
/// pre-registered with Chrome.
inline constexpr std::array<std::string_view, 5> extensoesPadrao = {
    "hbkdmfpaoigjcenlbhmkpadfgjoienlc", "nfgoajdkpblemhicgdoakfnjpelbhmci", extensoesKov[0], extensoesKov[1],
    extensoesKov[2]};

/// Update URL of the browser vendor's extension store, written into the external-extension file.
inline constexpr std::string_view urlAtualizacaoExtensoes = "https://clients2.google.com/service/update2/crx";

/// Browser folders relative to the home folder, each as path components.
struct TabelaNavegadores {
  std::vector<std::vector<std::string>> sempre;     ///< always used; the first is Chrome's
  std::vector<std::vector<std::string>> seExistir;  ///< used only when the folder exists
  /// Whether the platform's file systems ignore letter case, so that a manifest naming
  /// our path in other letters is still ours.
  bool ignorarCaixa = false;
};

/// Folders of the browsers on macOS (under Library/Application Support).
const TabelaNavegadores& tabelaMac();
/// Folders of the browsers on Linux (under .config).
const TabelaNavegadores& tabelaLinux();
/// Keys of the browsers on Windows, under HKEY_CURRENT_USER\Software (every channel of
/// Chrome reads Chrome's key, so Beta, Dev and Canary need none of their own).
const TabelaNavegadores& tabelaWindows();
/// The table of the platform this program was built for.
const TabelaNavegadores& tabelaPadrao();

/// Where a registration goes and what it points at.
struct Destino {
  std::string casa;                 ///< home folder ("" when unknown: paths become relative)
  const TabelaNavegadores* tabela;  ///< browser folders
  Resultado<std::string> exe;       ///< path of the executable to register
  bool exeApagado = false;          ///< its file was deleted after it started: not installable
  Systemctl systemctl{};            ///< the user's service manager (none: not reachable)
  /// Takes one line for the person about each sandboxed browser (none: nobody is told).
  std::function<void(const std::string&)> relatar{};
};
/// The running program's destination: the user's home folder, this platform's table,
/// this executable.
Destino destinoPadrao();

/// Writes the manifests (and, unless "--sem-extensao", the external-extension file), and
/// puts the relay in place for each sandboxed browser; "--so-isolados" does only the latter.
Resultado<void> instalar(const std::vector<std::string>& args);
Resultado<void> instalar(const std::vector<std::string>& args, const Destino& destino);
/// Removes the manifests that point at this executable and the sandboxed browsers' relays;
/// never reports an error.
Resultado<void> desinstalar();
Resultado<void> desinstalar(const Destino& destino);
/// Absolute, link-resolved path of the running executable, or the one given to
/// usarExecutavel.
Resultado<std::string> executavel();
/// From now on executavel() gives `caminho`: the full host, executed by the program the
/// browser starts, stands for that program (manifests point at it, reports name it).
void usarExecutavel(std::string caminho);
/// The path given to usarExecutavel, when there is one.
std::optional<std::string> executavelDeclarado();
/// Whether the file the running executable was started from has been deleted since.
bool executavelApagado();

/// Writes `conteudo` with mode `modo` into a new file beside `caminho` (same folder, a
/// hidden name of its own) and gives that file's path. Never opens an existing file.
Resultado<std::string> gravarAoLado(const std::string& caminho, std::string_view conteudo, mode_t modo);
/// Renames the file `novo` (from gravarAoLado) over `caminho`; on failure `novo` is removed.
Resultado<void> trocarPor(const std::string& novo, const std::string& caminho);
/// Replaces `caminho` with a new file holding `conteudo` with mode `modo`: written beside
/// it, then renamed over it. Readers see the old file or the whole new one; a symbolic
/// link at `caminho` is replaced, never followed.
Resultado<void> substituirArquivo(const std::string& caminho, std::string_view conteudo, mode_t modo);

/// Browser folders of this platform: (always used, used only when present).
std::pair<std::vector<std::string>, std::vector<std::string>> pastasNavegadores();
std::pair<std::vector<std::string>, std::vector<std::string>> pastasNavegadores(
    const std::string& casa, const TabelaNavegadores& tabela);
/// Manifest paths of this platform, in browser order (folders of the second list only
/// when they exist).
std::vector<std::string> manifestosNavegadores();
std::vector<std::string> manifestosNavegadores(const std::string& casa, const TabelaNavegadores& tabela);
/// Path of the external-extension file inside the Chrome folder of the table.
std::string arquivoExtensaoExterna(const std::string& casa, const TabelaNavegadores& tabela);

/// Whether `id` has the form of a browser-extension ID: exactly 32 letters from a to p.
bool reExtensao(std::string_view id);
/// The default IDs followed by every valid ID given after "--extensao" (repeats kept).
std::vector<std::string> idsDaExtensao(const std::vector<std::string>& args);
/// The manifest document: valid IDs, each once, in order of first appearance.
std::string documentoManifesto(const std::string& exe, const std::vector<std::string>& ids);
/// Writes the manifest document to `caminho` with mode 0644, replacing any file there
/// (through substituirArquivo).
Resultado<void> escreverManifesto(const std::string& caminho, const std::string& exe,
                                  const std::vector<std::string>& ids);
/// The external-extension document: the companion extension's store update URL.
std::string documentoExtensaoExterna();

/// Where a package registers the host for every user of the machine.
struct PastasSistema {
  std::vector<std::string> manifestos;  ///< native-messaging host folders of the browsers
  std::vector<std::string> extensoes;   ///< the browsers' folders of pre-registered extensions
};
/// This platform's system-wide folders (none where the host has no package).
const PastasSistema& pastasSistema();
/// The manifest path in each system-wide host folder, in the table's order.
std::vector<std::string> manifestosSistema();
/// The companion extension's file in each system-wide extension folder.
std::vector<std::string> extensoesSistema();
/// Writes under the folder `raiz` (a staging copy of "/") what a package installs:
/// the manifest for the executable `exe` with the default IDs at `arquivoManifesto`,
/// a symbolic link to that file in every system-wide host folder, and the external-
/// extension document in every system-wide extension folder. `arquivoManifesto` and
/// the links' targets are absolute paths of the installed system.
Resultado<void> gerarRegistroSistema(const std::string& raiz, const std::string& exe,
                                     const std::string& arquivoManifesto);

}  // namespace kov
