#pragma once
/// X.509 names: the attributes of a name as the listing writes them, their text form, and
/// the canonical form OpenSSL compares names by and hashes to file them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <openssl/types.h>

namespace kov {

namespace der {
struct Nome;
}

/// One attribute of a certificate's name, as the listing writes it.
struct AtributoDeNome {
  int conjunto = 0;      ///< index of its relative name
  int posicao = -1;      ///< place of its type in the written order (textoDN); -1: other
  std::string oidTexto;  ///< dotted type, for the others only
  int tipo = 0;          ///< ASN.1 type of the value
  std::string valor;     ///< the value's bytes as OpenSSL keeps them
  std::string texto;     ///< the value as UTF-8 text
};
/// A certificate's name.
struct NomeDeCertificado {
  std::vector<AtributoDeNome> atributos;
  /// OpenSSL's canonical encoding, which X509_NAME_cmp compares; nullopt when a value is
  /// of a type it keeps as it stands (not worked out here).
  std::optional<std::string> canonica;
};

/// An OpenSSL name as the listing and the chains use it.
NomeDeCertificado nomeDe(const X509_NAME* nome);
/// A name read without OpenSSL (values UTF8String, valid, or a one-byte string type), with
/// the same text and canonical form OpenSSL's reading gives.
NomeDeCertificado nomeDe(const der::Nome& nome);
/// Last value of the attribute at `posicao` in `nome` (empty when none).
std::string ultimoValor(const NomeDeCertificado& nome, int posicao);
/// The text form of textoDN, of a name already read.
std::string textoDe(const NomeDeCertificado& nome);
/// hashDoNome of a name by its canonical form (nullopt when it has none).
std::optional<std::uint32_t> hashDe(const std::optional<std::string>& canonica);

/// The hash OpenSSL names its hashed certificate folders' files by for `nome` (a subject
/// name; the files are <hash, 8 hex digits>.0, .1, ...): the SHA-1 of its canonical form.
/// Worked out without OpenSSL's providers; nullopt for a name with a value of a type
/// OpenSSL keeps as it stands.
std::optional<std::uint32_t> hashDoNome(const X509_NAME* nome);

/// Text form of an X.509 name: SERIALNUMBER, CN, OU, O, POSTALCODE, STREET, L, ST, C,
/// then other types in reverse certificate order, as `OID=#hex`.
std::string textoDN(const X509_NAME* nome);

}  // namespace kov
