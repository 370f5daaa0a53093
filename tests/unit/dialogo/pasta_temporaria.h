#pragma once
// A temporary folder removed with everything in it when the test ends, and a way to drop
// small executable scripts into it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

class PastaTemporaria {
 public:
  PastaTemporaria() {
    std::string modelo = (std::filesystem::temp_directory_path() / "kov-dialogo-XXXXXX").string();
    if (::mkdtemp(modelo.data()) != nullptr) caminho_ = modelo;
  }
  ~PastaTemporaria() {
    std::error_code ec;
    if (!caminho_.empty()) std::filesystem::remove_all(caminho_, ec);
  }
  PastaTemporaria(const PastaTemporaria&) = delete;
  PastaTemporaria& operator=(const PastaTemporaria&) = delete;

  const std::string& caminho() const { return caminho_; }
  std::string operator/(const std::string& nome) const { return caminho_ + "/" + nome; }

  void escrever(const std::string& nome, const std::string& conteudo) const {
    std::ofstream f(*this / nome, std::ios::binary | std::ios::trunc);
    f << conteudo;
  }
  std::string ler(const std::string& nome) const {
    std::ifstream f(*this / nome, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  /// Writes an executable /bin/sh script and gives its path.
  std::string script(const std::string& nome, const std::string& corpo) const {
    escrever(nome, "#!/bin/sh\n" + corpo);
    ::chmod((*this / nome).c_str(), 0755);
    return *this / nome;
  }

 private:
  std::string caminho_;
};
