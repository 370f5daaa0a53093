// The home folder: one rule for every part of the program.
#include "comum/pasta_pessoal.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kov {
namespace {

std::string pastaDoUsuario() {
  const passwd* p = ::getpwuid(::getuid());
  return p != nullptr && p->pw_dir != nullptr ? p->pw_dir : "";
}

// A relative HOME would send registration under the working folder while the store read
// the password entry's folder; both now take the same answer.
TEST(PastaPessoal, HomeAbsolutoSenaoOCadastroDoUsuario) {
  struct Caso {
    const char* nome;
    std::optional<std::string> home;
    std::string esperada;
  };
  const std::string doUsuario = pastaDoUsuario();
  const Caso casos[] = {
      {"absoluto", "/tmp/casa-kov", "/tmp/casa-kov"},
      {"relativo", "casa", doUsuario},
      {"vazio", "", doUsuario},
      {"ausente", std::nullopt, doUsuario},
  };
  const char* antiga = std::getenv("HOME");
  const std::optional<std::string> guardada = antiga ? std::optional<std::string>(antiga) : std::nullopt;
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    if (c.home) {
      ::setenv("HOME", c.home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    EXPECT_EQ(pastaPessoal(), c.esperada);
  }
  if (guardada) {
    ::setenv("HOME", guardada->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
}  // namespace kov
