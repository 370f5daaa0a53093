#pragma once
/// The certificate listing: eligible certificates, described and sorted for the extension.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "comum/json_escritor.h"
#include "servico/acao.h"
#include "servico/loja.h"

namespace kov {

/// One listed certificate, fields in the order of its JSON object.
struct ItemLista {
  std::string ID;
  std::string Nome;
  std::string Assunto;
  std::string Emissor;
  std::string ValidoAte;
  std::string ValidoAteEm;
  std::string Tipo;
  std::string Provedor;  ///< left out of the JSON object when empty
  bool ICPBrasil = false;
  std::string Certificado;
  std::vector<std::string> Cadeia;  ///< always written as a list, [] when empty
};

/// The "listar" action: eligible, de-duplicated, sorted certificates of the store.
ResultadoAcao listar(Loja& loja);
/// Describes one store entry (the chain leaves out copies of the certificate itself).
ItemLista descreverItem(const Certificado& c);
/// Writes one item as a JSON object.
void escreverItem(json::Escritor& e, const ItemLista& item);
/// True when the certificate or a chain member has "ICP-Brasil" in an issuer O value.
bool ehICPBrasil(const std::vector<CertX509>& cadeia, const CertificadoX509& c);
/// Certificate type from the provider's name: "A1", "A3", "A3 em nuvem" or empty.
std::string tipoPorProvedor(std::string_view provedor);
/// "YYYY-MM-DD" of an instant (seconds since the epoch), in UTC.
std::string dataUTC(std::int64_t segundos);
/// "DD/MM/AAAA" of an instant (seconds since the epoch), in UTC, as a person reads a date.
std::string dataDiaMesAno(std::int64_t segundos);
/// "YYYY-MM-DDTHH:MM:SSZ" of an instant (seconds since the epoch).
std::string dataHoraUTC(std::int64_t segundos);

}  // namespace kov
