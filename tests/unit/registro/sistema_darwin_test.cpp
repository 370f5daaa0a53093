// The registration for every user of a Mac, staged as an installer package would lay it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "registro/registro.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A missing file yields an empty string, so the per-user
// manifest is checked for being non-empty before anything is compared with it.
std::string ler(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(RegistroSistemaMac, PastasDaBibliotecaComOsMesmosBytesQueInstalar) {
  // mkdtemp rewrites the trailing XXXXXX of this string in place, so the buffer must be writable
  // and those six characters must stay last.
  std::string modelo = (fs::temp_directory_path() / "kov-sistema-mac-XXXXXX").string();
  ASSERT_NE(::mkdtemp(modelo.data()), nullptr);
  const fs::path tmp = modelo;
  const std::string exe = "/Applications/KOV Assinador.app/Contents/MacOS/kov-assinador";
  const std::string arquivo = "/Library/Application Support/KOV Assinador/br.com.kovpdf.assinador.json";
  // The staged tree under "raiz" is what the package lays at "/". The per-user install under
  // "casa", using the Mac table and --sem-extensao, supplies the reference bytes it must match.
  ASSERT_TRUE(kov::gerarRegistroSistema((tmp / "raiz").string(), exe, arquivo));
  ASSERT_TRUE(kov::instalar({"--sem-extensao"}, kov::Destino{(tmp / "casa").string(), &kov::tabelaMac(), exe}));
  const std::string doUsuario =
      ler(tmp / "casa/Library/Application Support/Google/Chrome/NativeMessagingHosts/br.com.kovpdf.assinador.json");
  ASSERT_FALSE(doUsuario.empty());
  EXPECT_EQ(kov::manifestosSistema(),
            (std::vector<std::string>{
                "/Library/Google/Chrome/NativeMessagingHosts/br.com.kovpdf.assinador.json",
                "/Library/Application Support/Chromium/NativeMessagingHosts/br.com.kovpdf.assinador.json",
                "/Library/Microsoft/Edge/NativeMessagingHosts/br.com.kovpdf.assinador.json",
            }));
  // The real manifest lives at raiz joined with the install path minus its leading "/", and it
  // must equal the per-user copy byte for byte.
  EXPECT_EQ(ler(tmp / "raiz" / fs::path(arquivo).relative_path()), doUsuario);
  for (const std::string& m : kov::manifestosSistema()) {
    SCOPED_TRACE(m);
    // Each browser's entry leads to the one manifest once installed at "/".
    EXPECT_EQ(fs::read_symlink(tmp / "raiz" / fs::path(m).relative_path()), fs::path(arquivo));
  }
  // On a Mac, no system-wide extension documents are expected at all.
  EXPECT_TRUE(kov::extensoesSistema().empty());
  fs::remove_all(tmp);
}

}  // namespace
