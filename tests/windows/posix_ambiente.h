#pragma once
// setenv/unsetenv for the shared suites built for Windows (its C runtime has _putenv_s).
#include <cstdlib>

inline int setenv(const char* nome, const char* valor, int substituir) {
  if (!substituir && std::getenv(nome) != nullptr) return 0;
  return _putenv_s(nome, valor);
}
inline int unsetenv(const char* nome) { return _putenv_s(nome, ""); }
