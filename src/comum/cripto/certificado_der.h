#pragma once
/// A certificate read straight from its DER, without OpenSSL. Only the plain, strictly
/// encoded form that OpenSSL is certain to read the same way is taken; anything else is
/// left to OpenSSL (see CertificadoX509::Analisar), so the two never disagree on what a
/// certificate says or whether it can be read.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "comum/bytes.h"

namespace kov::der {

/// One attribute of a name.
struct Atributo {
  int conjunto = 0;  ///< index of its relative distinguished name
  BytesVista oid;    ///< content octets of its type
  int tipo = 0;      ///< universal tag of its value
  BytesVista valor;  ///< content octets of its value
};

struct Nome {
  BytesVista der;  ///< the whole Name element
  std::vector<Atributo> atributos;
};

/// What the listing and the chains need of a certificate; every view points into the
/// DER it was read from.
struct Certificado {
  Nome emissor;
  Nome sujeito;
  std::int64_t naoAntes = 0;  ///< seconds since the epoch, UTC
  std::int64_t naoDepois = 0;
  std::uint32_t uso = 0;  ///< keyUsage bit i as 1 << i
  bool usoPresente = false;
  bool ca = false;
  bool limiteDeCaminho = false;  ///< basicConstraints carries a pathLenConstraint
  BytesVista modulo;             ///< RSA modulus and exponent, big-endian, no sign byte
  BytesVista expoente;
  BytesVista algoritmoAssinatura;  ///< the whole outer signatureAlgorithm element
  BytesVista oidAssinaturaTbs;     ///< content octets of the TBS signature algorithm
  std::optional<BytesVista> akiValor;  ///< authorityKeyIdentifier's extension value
  std::optional<BytesVista> akiChave;  ///< its keyIdentifier
  std::optional<BytesVista> skiChave;  ///< subjectKeyIdentifier
};

/// The certificate when every part of it is in that plain form: strict DER; version 1 to
/// 3; a positive serial number; algorithm parameters absent or NULL; names of UTF8String
/// (valid UTF-8), PrintableString, IA5String or T61String values; UTCTime and
/// GeneralizedTime of the form ...ssZ; a plain RSA key of 1024 to 16384 bits; no unique
/// identifiers; each extension once, and those OpenSSL decodes while building a chain in
/// a form read here. nullopt otherwise.
std::optional<Certificado> ler(BytesVista der);

/// An RSAPublicKey in the plain form every RSA decoder takes (two positive INTEGERs in
/// their shortest form and nothing after them, a modulus of 1024 to 16384 bits): its
/// modulus and exponent, viewed inside `der`, without sign octets.
bool chavePublicaRsa(BytesVista der, BytesVista& modulo, BytesVista& expoente);

/// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t diasDesdeEpoca(std::int64_t ano, unsigned mes, unsigned dia);

/// Dotted text of an OID's content octets (as OpenSSL writes an OID it has no name for);
/// empty when an arc does not fit in 63 bits.
std::string oidPontuado(BytesVista oid);

}  // namespace kov::der
