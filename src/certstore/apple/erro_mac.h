#pragma once
/// Keychain and token errors that classify themselves into a user message and code; the
/// keychain identity wraps its signing errors in them.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "comum/erro.h"

namespace kov {

/// A keychain library error together with the platform domain and code found in it.
class ErroMac final : public NoErro, public Classificavel {
 public:
  ErroMac(Erro e, std::string d, std::int64_t c) : Err(std::move(e)), Dominio(std::move(d)), Codigo(c) {}
  /// (code, message) from the domain and code; both empty when unclassified.
  std::pair<std::string, std::string> Classificar() const override;
  /// The text of the wrapped error, unchanged.
  std::string Error() const override;
  std::vector<Erro> Unwrap() const override;

  const Erro Err;
  const std::string Dominio;
  const std::int64_t Codigo;
};

/// `err` wrapped in an ErroMac when a platform domain and code can be found in it;
/// otherwise `err` unchanged (also when empty).
Erro comCodigoMac(Erro err);

/// (code, message) for a platform error; both empty when the code is not in the table
/// of its family (token framework domains, or the keychain for every other domain).
std::pair<std::string, std::string> classificarErroMac(std::string_view domain, std::int64_t code);

}  // namespace kov
