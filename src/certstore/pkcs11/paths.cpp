// File paths as the store compares and shows them.
#include "certstore/pkcs11/paths.h"

#include <cstdlib>
#include <memory>

#include "comum/pasta_pessoal.h"

namespace certstore::pkcs11 {

// Error texts reach the page that asked; the person's home folder (and with it the user
// name) stays out of them.
std::string shownPath(const std::string& path) {
  const std::string home = kov::pastaPessoal();
  if (home.size() > 1 && path.starts_with(home) && (path.size() == home.size() || path[home.size()] == '/')) {
    return "~" + path.substr(home.size());
  }
  return path;
}

std::string realPath(const std::string& p) {
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  return r ? std::string(r.get()) : p;
}

}  // namespace certstore::pkcs11
