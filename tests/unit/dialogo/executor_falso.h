#pragma once
// A stand-in dialog runner: a script that records the arguments it got (NUL-separated, so
// line feeds survive) and part of its environment, then answers what the test set up.
#include <string>
#include <vector>

#include "pasta_temporaria.h"

class ExecutorFalso {
 public:
  ExecutorFalso() {
    const std::string d = pasta_.caminho();
    programa_ = pasta_.script(
        "executor",
        "D='" + d + "'\n"
        "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$D/argv\"\n"
        "printf '%s|%s' \"$LC_ALL\" \"$KOV_TESTE_EXTRA\" > \"$D/ambiente\"\n"
        "cat \"$D/saida\"\n"
        "cat \"$D/erros\" >&2\n"
        "c=$(cat \"$D/codigo\")\n"
        "if [ \"$c\" = sinal ]; then kill -TERM $$; fi\n"
        "exit \"$c\"\n");
    responder("", "0");
  }

  const std::string& programa() const { return programa_; }
  std::string ausente() const { return pasta_ / "nao-existe"; }

  /// Next answer: standard output, exit status ("sinal" ends it with SIGTERM), stderr.
  void responder(const std::string& saida, const std::string& codigo, const std::string& erros = "") {
    pasta_.escrever("saida", saida);
    pasta_.escrever("codigo", codigo);
    pasta_.escrever("erros", erros);
    pasta_.escrever("argv", "");
  }

  /// Arguments of the last run (argv[0] excluded).
  std::vector<std::string> argumentos() const {
    std::string bruto = pasta_.ler("argv");
    std::vector<std::string> r;
    std::size_t inicio = 0;
    for (std::size_t i = 0; i < bruto.size(); ++i) {
      if (bruto[i] == '\0') {
        r.push_back(bruto.substr(inicio, i - inicio));
        inicio = i + 1;
      }
    }
    return r;
  }
  /// "LC_ALL|KOV_TESTE_EXTRA" as the last run saw them.
  std::string ambiente() const { return pasta_.ler("ambiente"); }

 private:
  PastaTemporaria pasta_;
  std::string programa_;
};
