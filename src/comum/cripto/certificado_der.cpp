/*
 * Parses an X.509 certificate straight from DER, taking only a narrow strict form and answering
 * false or nullopt on any other. Leitor steps through the tag-length-value elements of a borrowed
 * span. One small checker per ASN.1 structure validates names, times, integers, algorithm
 * identifiers and general names. ler calls them in field order: the outer envelope, the TBS
 * fields, then each extension dispatched by OID through extensao. Every view in the result points
 * into the input bytes, which must outlive it.
 */
#include "comum/cripto/certificado_der.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "comum/utf8.h"

namespace kov::der {
namespace {

constexpr unsigned char kBooleano = 0x01, kInteiro = 0x02, kBits = 0x03, kOctetos = 0x04, kNulo = 0x05,
                        kOid = 0x06, kUtf8 = 0x0c, kSequencia = 0x30, kConjunto = 0x31, kImprimivel = 0x13,
                        kT61 = 0x14, kIa5 = 0x16, kUtc = 0x17, kGeneralizada = 0x18;

// One element: its tag, its content octets, and its whole encoding from tag to end, both views
// into the reader's input.
struct Elemento {
  unsigned char tag = 0;
  BytesVista conteudo;
  BytesVista inteiro;
};

// Elements one after another, each in strict DER: a one-byte tag, a definite length in
// its shortest form.
class Leitor {
 public:
  explicit Leitor(BytesVista b) : p_(b.data()), fim_(b.data() + b.size()) {}
  bool vazio() const { return p_ == fim_; }
  unsigned char proxima() const { return vazio() ? 0 : *p_; }
  // Takes only a one-octet tag and a minimal definite length: 30 81 85 gives 133 content octets,
  // while 30 81 7f is refused because 127 fits the short form, and 30 82 00 85 is refused for its
  // leading zero. At most three length octets are read. On false the position may already have
  // moved, so callers abandon the reader.
  bool ler(Elemento& e) {
    const unsigned char* ini = p_;
    // Two octets is the smallest header, and low five tag bits that are all set would begin a
    // multi-octet tag.
    if (fim_ - p_ < 2 || (*p_ & 0x1f) == 0x1f) return false;
    const unsigned char tag = *p_++;
    std::size_t n = *p_++;
    if (n & 0x80) {
      const std::size_t k = n & 0x7f;
      if (k == 0 || k > 3 || static_cast<std::size_t>(fim_ - p_) < k || *p_ == 0) return false;
      n = 0;
      for (std::size_t i = 0; i < k; ++i) n = n << 8 | *p_++;
      if (n < 0x80) return false;
    }
    if (static_cast<std::size_t>(fim_ - p_) < n) return false;
    e.tag = tag;
    e.conteudo = BytesVista(p_, n);
    p_ += n;
    e.inteiro = BytesVista(ini, static_cast<std::size_t>(p_ - ini));
    return true;
  }
  // Reads only on an exact tag match and otherwise leaves the position unchanged, which suits
  // optional fields.
  bool ler(unsigned char tag, Elemento& e) { return proxima() == tag && ler(e); }

 private:
  const unsigned char* p_;
  const unsigned char* fim_;
};

bool iguais(BytesVista a, std::string_view b) { return comoTexto(a) == b; }

// As OpenSSL checks an OID's encoding: not empty, no subidentifier with a leading 0x80,
// the last octet ending one.
bool oidValido(BytesVista o) {
  // Example: 2a 80 01 fails at index 1, because 0x80 opens a subidentifier right after 0x2a ended
  // one.
  if (o.empty() || (o.back() & 0x80) != 0) return false;
  for (std::size_t i = 0; i < o.size(); ++i) {
    if (o[i] == 0x80 && (i == 0 || (o[i - 1] & 0x80) == 0)) return false;
  }
  return true;
}

// Every arc of the OID fits in 63 bits (its dotted text is then worked out here).
bool arcosCurtos(BytesVista o) {
  // The count resets at each octet with a clear high bit. Nine octets hold 63 bits, so a tenth is
  // refused, as in oidPontuado.
  int octetos = 0;
  for (std::uint8_t b : o) {
    if (++octetos > 9) return false;
    if ((b & 0x80) == 0) octetos = 0;
  }
  return true;
}

// A non-negative INTEGER in its shortest form.
bool naoNegativo(BytesVista c) {
  // 7f and 00 80 pass, 80 is negative and 00 7f has a redundant zero; a lone 00 passes.
  return !c.empty() && (c[0] & 0x80) == 0 && !(c.size() > 1 && c[0] == 0 && (c[1] & 0x80) == 0);
}

// A positive INTEGER in its shortest form: its magnitude without the sign octet and its
// number of significant bits.
bool positivo(BytesVista c, BytesVista& valor, std::size_t& bits) {
  if (!naoNegativo(c)) return false;
  if (c[0] == 0) c = c.subspan(1);
  if (c.empty()) return false;
  unsigned alto = c[0];
  std::size_t b = 0;
  while (alto != 0) {
    ++b;
    alto >>= 1;
  }
  valor = c;
  // Example: 00 80 00 becomes 80 00, whose first octet has eight significant bits, so bits = 1*8 +
  // 8 = 16.
  bits = (c.size() - 1) * 8 + b;
  return bits > 0;
}

// An AlgorithmIdentifier whose parameters are absent or NULL.
bool algoritmo(const Elemento& e, BytesVista& oid) {
  if (e.tag != kSequencia) return false;
  Leitor l(e.conteudo);
  Elemento o, p;
  if (!l.ler(kOid, o) || !oidValido(o.conteudo)) return false;
  // After the OID only one empty NULL may appear, and nothing after it.
  if (!l.vazio() && (!l.ler(kNulo, p) || !p.conteudo.empty())) return false;
  oid = o.conteudo;
  return l.vazio();
}

// A BIT STRING without unused bits: its octets.
bool bitsInteiros(const Elemento& e, BytesVista& octetos) {
  // The first content octet counts unused bits; only zero is taken, and the returned view skips
  // that octet.
  if (e.tag != kBits || e.conteudo.empty() || e.conteudo[0] != 0) return false;
  octetos = e.conteudo.subspan(1);
  return true;
}

bool nome(const Elemento& e, Nome& n) {
  if (e.tag != kSequencia) return false;
  n.der = e.inteiro;
  n.atributos.clear();
  Leitor rdns(e.conteudo);
  // k numbers each RDN, so the attributes of a multi-valued RDN share one conjunto; an empty SET
  // fails.
  for (int k = 0; !rdns.vazio(); ++k) {
    Elemento conjunto;
    if (!rdns.ler(kConjunto, conjunto) || conjunto.conteudo.empty()) return false;
    Leitor pares(conjunto.conteudo);
    while (!pares.vazio()) {
      Elemento par, tipo, valor;
      if (!pares.ler(kSequencia, par)) return false;
      Leitor l(par.conteudo);
      if (!l.ler(kOid, tipo) || !oidValido(tipo.conteudo) || !arcosCurtos(tipo.conteudo) || !l.ler(valor) ||
          !l.vazio()) {
        return false;
      }
      // Any value tag other than these four fails the whole name.
      switch (valor.tag) {
        case kUtf8:
          // OpenSSL refuses a name whose UTF8String it cannot convert.
          if (!utf8::valido(comoTexto(valor.conteudo))) return false;
          break;
        case kImprimivel:
        case kIa5:
        case kT61:
          break;
        default:
          return false;
      }
      n.atributos.push_back(Atributo{k, tipo.conteudo, valor.tag, valor.conteudo});
    }
  }
  return true;
}

bool digitos(const unsigned char* p, int n, int& v) {
  v = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (p[i] - '0');
  }
  return true;
}

// UTCTime YYMMDDhhmmssZ or GeneralizedTime YYYYMMDDhhmmssZ, a date that exists.
bool instante(const Elemento& e, std::int64_t& segundos) {
  const BytesVista c = e.conteudo;
  const unsigned char* p = c.data();
  int ano = 0;
  if (e.tag == kUtc) {
    if (c.size() != 13 || c[12] != 'Z' || !digitos(p, 2, ano)) return false;
    // Two-digit years pivot at 50: 49 is 2049 and 50 is 1950.
    ano += ano < 50 ? 2000 : 1900;
    p += 2;
  } else if (e.tag == kGeneralizada) {
    if (c.size() != 15 || c[14] != 'Z' || !digitos(p, 4, ano)) return false;
    p += 4;
  } else {
    return false;
  }
  int mes = 0, dia = 0, h = 0, m = 0, s = 0;
  if (!digitos(p, 2, mes) || !digitos(p + 2, 2, dia) || !digitos(p + 4, 2, h) || !digitos(p + 6, 2, m) ||
      !digitos(p + 8, 2, s)) {
    return false;
  }
  static constexpr int kDias[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 29 February passes in 2000, which is divisible by 400, and fails in 1900.
  const bool bissexto = (ano % 4 == 0 && ano % 100 != 0) || ano % 400 == 0;
  if (mes < 1 || mes > 12 || dia < 1 || dia > kDias[mes - 1] + (mes == 2 && bissexto ? 1 : 0) || h > 23 ||
      m > 59 || s > 59) {
    return false;
  }
  // Example: 700101000000Z is 1970-01-01, day 0, so segundos is 0.
  segundos = diasDesdeEpoca(ano, static_cast<unsigned>(mes), static_cast<unsigned>(dia)) * 86400 + h * 3600 +
             m * 60 + s;
  return true;
}

// A value carried by an otherName: the plain types certificates put there.
bool valorSimples(const Elemento& e) {
  switch (e.tag) {
    case kOctetos:
    case kImprimivel:
    case kIa5:
    case kSequencia:
      return true;
    case kUtf8:
      return utf8::valido(comoTexto(e.conteudo));
    default:
      return false;
  }
}

// GeneralNames of the common kinds: otherName, rfc822Name, dNSName, directoryName,
// uniformResourceIdentifier, iPAddress.
bool nomesGerais(BytesVista conteudo) {
  Leitor l(conteudo);
  // An empty list passes; pontosDeDistribuicao refuses an empty fullName on its own.
  while (!l.vazio()) {
    Elemento g;
    if (!l.ler(g)) return false;
    switch (g.tag) {
      // These primitive kinds are taken as they stand, with their contents unchecked.
      case 0x81:
      case 0x82:
      case 0x86:
      case 0x87:
        break;
      case 0xa0: {
        Leitor o(g.conteudo);
        Elemento tipo, explicito, valor;
        // An otherName holds its type OID, then an explicit [0] around exactly one simple value,
        // with nothing after.
        if (!o.ler(kOid, tipo) || !oidValido(tipo.conteudo) || !o.ler(0xa0, explicito) || !o.vazio()) return false;
        Leitor v(explicito.conteudo);
        if (!v.ler(valor) || !v.vazio() || !valorSimples(valor)) return false;
        break;
      }
      case 0xa4: {
        Leitor d(g.conteudo);
        Elemento n;
        Nome lido;
        // Exactly one Name, checked fully by nome; the parsed result is discarded.
        if (!d.ler(n) || !d.vazio() || !nome(n, lido)) return false;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// The whole value is one element with tag `tag`.
bool unico(BytesVista valor, unsigned char tag, Elemento& e) {
  Leitor l(valor);
  return l.ler(tag, e) && l.vazio();
}

bool sequenciaDeOids(BytesVista valor) {
  Elemento s;
  if (!unico(valor, kSequencia, s)) return false;
  Leitor l(s.conteudo);
  while (!l.vazio()) {
    Elemento o;
    if (!l.ler(kOid, o) || !oidValido(o.conteudo)) return false;
  }
  return true;
}

// CRL distribution points that each name their place with GeneralNames alone.
bool pontosDeDistribuicao(BytesVista valor) {
  Elemento s;
  if (!unico(valor, kSequencia, s)) return false;
  Leitor l(s.conteudo);
  while (!l.vazio()) {
    Elemento ponto, explicito, completo;
    // Each point may hold only a [0] distributionPoint, which holds only a non-empty [0] fullName;
    // reasons or a cRLIssuer make unico fail.
    if (!l.ler(kSequencia, ponto) || !unico(ponto.conteudo, 0xa0, explicito) ||
        !unico(explicito.conteudo, 0xa0, completo) || completo.conteudo.empty() || !nomesGerais(completo.conteudo)) {
      return false;
    }
  }
  return true;
}

constexpr std::string_view kOidUsoChave("\x55\x1d\x0f", 3);
constexpr std::string_view kOidRestricoes("\x55\x1d\x13", 3);
constexpr std::string_view kOidSki("\x55\x1d\x0e", 3);
constexpr std::string_view kOidAki("\x55\x1d\x23", 3);
constexpr std::string_view kOidUsoEstendido("\x55\x1d\x25", 3);
constexpr std::string_view kOidNomeAlternativo("\x55\x1d\x11", 3);
constexpr std::string_view kOidDistribuicaoLcr("\x55\x1d\x1f", 3);
// Read by OpenSSL while it builds a chain, and not in a form this reader takes: the
// Netscape certificate type, name constraints, the RFC 3779 blocks, proxy certificates.
constexpr std::string_view kOidsDeixados[] = {
    std::string_view("\x60\x86\x48\x01\x86\xf8\x42\x01\x01", 9), std::string_view("\x55\x1d\x1e", 3),
    std::string_view("\x2b\x06\x01\x05\x05\x07\x01\x07", 8),    std::string_view("\x2b\x06\x01\x05\x05\x07\x01\x08", 8),
    std::string_view("\x2b\x06\x01\x05\x05\x07\x01\x0e", 8),
};
constexpr std::string_view kOidRsa("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01", 9);

bool usoDaChave(BytesVista valor, Certificado& c) {
  Elemento b;
  if (!unico(valor, kBits, b) || b.conteudo.empty()) return false;
  // Example: sobra 1 with a last octet of 0x86 passes because 0x86 & 1 is 0, while 0x87 fails. An
  // empty string must declare zero unused bits.
  const unsigned sobra = b.conteudo[0];
  const BytesVista octetos = b.conteudo.subspan(1);
  if (sobra > 7 || (octetos.empty() && sobra != 0)) return false;
  if (!octetos.empty() && (octetos.back() & ((1u << sobra) - 1)) != 0) return false;
  // Bit i sits in octet i/8 under mask 0x80 >> (i%8), so octet 0x86 sets bits 0, 5 and 6 and uso
  // becomes 0x61.
  for (unsigned i = 0; i < 9; ++i) {
    if (i / 8 < octetos.size() && (octetos[i / 8] & (0x80u >> (i % 8))) != 0) c.uso |= 1u << i;
  }
  c.usoPresente = true;
  return true;
}

bool restricoesBasicas(BytesVista valor, Certificado& c) {
  Elemento s;
  if (!unico(valor, kSequencia, s)) return false;
  Leitor l(s.conteudo);
  Elemento e;
  if (l.proxima() == kBooleano) {
    // Only TRUE as DER writes it: FALSE is the default and is left out.
    if (!l.ler(e) || e.conteudo.size() != 1 || e.conteudo[0] != 0xff) return false;
    c.ca = true;
  }
  if (l.proxima() == kInteiro) {
    if (!l.ler(e) || !naoNegativo(e.conteudo)) return false;
    // Only the presence of a path length is kept, not its value.
    c.limiteDeCaminho = true;
  }
  return l.vazio();
}

bool identificadorDaAutoridade(BytesVista valor, Certificado& c) {
  Elemento s;
  if (!unico(valor, kSequencia, s)) return false;
  Leitor l(s.conteudo);
  Elemento id;
  if (l.proxima() == 0x80) {
    if (!l.ler(id)) return false;
    c.akiChave = id.conteudo;
  }
  // An issuer and serial number are left to OpenSSL, which judges them itself.
  if (!l.vazio()) return false;
  // The whole extension value is kept even when no keyIdentifier appeared.
  c.akiValor = valor;
  return true;
}

bool extensao(BytesVista oid, BytesVista valor, Certificado& c) {
  if (iguais(oid, kOidUsoChave)) return usoDaChave(valor, c);
  if (iguais(oid, kOidRestricoes)) return restricoesBasicas(valor, c);
  if (iguais(oid, kOidAki)) return identificadorDaAutoridade(valor, c);
  if (iguais(oid, kOidSki)) {
    Elemento o;
    if (!unico(valor, kOctetos, o)) return false;
    c.skiChave = o.conteudo;
    return true;
  }
  if (iguais(oid, kOidUsoEstendido)) return sequenciaDeOids(valor);
  if (iguais(oid, kOidNomeAlternativo)) {
    Elemento s;
    return unico(valor, kSequencia, s) && nomesGerais(s.conteudo);
  }
  if (iguais(oid, kOidDistribuicaoLcr)) return pontosDeDistribuicao(valor);
  // Any of these makes the whole certificate unreadable here, leaving it to OpenSSL.
  for (std::string_view deixado : kOidsDeixados) {
    if (iguais(oid, deixado)) return false;
  }
  return true;  // read by nobody here or in OpenSSL's chain building
}

bool extensoes(const Elemento& explicito, Certificado& c) {
  Elemento lista;
  if (!unico(explicito.conteudo, kSequencia, lista)) return false;
  Leitor l(lista.conteudo);
  std::vector<BytesVista> vistos;
  while (!l.vazio()) {
    Elemento ext, oid, critica, valor;
    if (!l.ler(kSequencia, ext)) return false;
    Leitor e(ext.conteudo);
    if (!e.ler(kOid, oid) || !oidValido(oid.conteudo)) return false;
    // A critical flag that is present must be 0xff; an explicit FALSE is refused, because DER
    // omits defaults.
    if (e.proxima() == kBooleano && (!e.ler(critica) || critica.conteudo.size() != 1 || critica.conteudo[0] != 0xff)) {
      return false;
    }
    if (!e.ler(kOctetos, valor) || !e.vazio()) return false;
    for (BytesVista v : vistos) {
      if (std::ranges::equal(v, oid.conteudo)) return false;  // twice: OpenSSL's judgement
    }
    vistos.push_back(oid.conteudo);
    if (!extensao(oid.conteudo, valor.conteudo, c)) return false;
  }
  return true;
}

bool chaveRsa(const Elemento& spki, Certificado& c) {
  if (spki.tag != kSequencia) return false;
  Leitor l(spki.conteudo);
  Elemento alg, bits;
  BytesVista oid, octetos;
  return l.ler(alg) && algoritmo(alg, oid) && iguais(oid, kOidRsa) && l.ler(bits) && bitsInteiros(bits, octetos) &&
         l.vazio() && chavePublicaRsa(octetos, c.modulo, c.expoente);
}

}  // namespace

std::int64_t diasDesdeEpoca(std::int64_t a, unsigned m, unsigned d) {
  // Years are shifted to start in March, so the leap day falls last. January and February count as
  // months 10 and 11 of the year before.
  a -= m <= 2;
  // Floor division, so negative years land in the right 146097-day era.
  const std::int64_t era = (a >= 0 ? a : a - 399) / 400;
  const unsigned ano = static_cast<unsigned>(a - era * 400);
  const unsigned diaDoAno = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned diaDaEra = ano * 365 + ano / 4 - ano / 100 + diaDoAno;
  // Trace for 1970-01-01: a = 1969, era 4, ano 369, diaDoAno 306 and diaDaEra 135080, so 4*146097
  // + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(diaDaEra) - 719468;
}

bool chavePublicaRsa(BytesVista der, BytesVista& modulo, BytesVista& expoente) {
  Elemento seq, n, e;
  if (!unico(der, kSequencia, seq)) return false;
  Leitor k(seq.conteudo);
  std::size_t bitsN = 0, bitsE = 0;
  if (!k.ler(kInteiro, n) || !k.ler(kInteiro, e) || !k.vazio()) return false;
  // The outputs are written before the size check, so they may be set even when false returns; the
  // exponent has no size bound.
  return positivo(n.conteudo, modulo, bitsN) && positivo(e.conteudo, expoente, bitsE) && bitsN >= 1024 &&
         bitsN <= 16384;
}

std::optional<Certificado> ler(BytesVista der) {
  Certificado c;
  Leitor todo(der);
  Elemento cert, tbs, algExterno, assinatura;
  if (!todo.ler(kSequencia, cert) || !todo.vazio()) return std::nullopt;
  Leitor l(cert.conteudo);
  BytesVista oidExterno, octetos;
  // The envelope holds the TBS, a signature algorithm and a signature BIT STRING with no unused
  // bits, with nothing after them. The outer algorithm is kept whole, and the TBS one is kept as
  // its OID at a later step.
  if (!l.ler(kSequencia, tbs) || !l.ler(algExterno) || !algoritmo(algExterno, oidExterno) || !l.ler(assinatura) ||
      !bitsInteiros(assinatura, octetos) || !l.vazio()) {
    return std::nullopt;
  }
  c.algoritmoAssinatura = algExterno.inteiro;

  Leitor t(tbs.conteudo);
  Elemento e;
  if (t.proxima() == 0xa0) {
    Elemento versao;
    // The explicit [0] version must be a one-octet INTEGER of 0, 1 or 2.
    if (!t.ler(e) || !unico(e.conteudo, kInteiro, versao) || versao.conteudo.size() != 1 || versao.conteudo[0] > 2) {
      return std::nullopt;
    }
  }
  if (!t.ler(kInteiro, e) || !naoNegativo(e.conteudo)) return std::nullopt;
  if (!t.ler(e) || !algoritmo(e, c.oidAssinaturaTbs)) return std::nullopt;
  if (!t.ler(e) || !nome(e, c.emissor)) return std::nullopt;
  Elemento validade, antes, depois;
  if (!t.ler(kSequencia, validade)) return std::nullopt;
  Leitor v(validade.conteudo);
  if (!v.ler(antes) || !v.ler(depois) || !v.vazio() || !instante(antes, c.naoAntes) || !instante(depois, c.naoDepois)) {
    return std::nullopt;
  }
  if (!t.ler(e) || !nome(e, c.sujeito)) return std::nullopt;
  if (!t.ler(e) || !chaveRsa(e, c)) return std::nullopt;
  // A [1] or [2] unique identifier sits where [3] is looked for, so it is skipped here and refused
  // by the emptiness check below.
  if (t.proxima() == 0xa3 && (!t.ler(e) || !extensoes(e, c))) return std::nullopt;
  if (!t.vazio()) return std::nullopt;  // unique identifiers, or anything else
  return c;
}

std::string oidPontuado(BytesVista oid) {
  std::string s;
  std::uint64_t v = 0;
  int octetos = 0;
  bool primeiro = true;
  for (std::uint8_t b : oid) {
    // A tenth octet could overflow 64 bits, so the text is abandoned and the result is empty.
    if (++octetos > 9) return {};
    v = v << 7 | (b & 0x7f);
    if (b & 0x80) continue;
    if (primeiro) {
      // The first subidentifier packs two arcs as 40*x + y: 43 gives 1.3, while 1079 is at least
      // 80 and gives 2.999.
      const std::uint64_t arco = v < 80 ? v / 40 : 2;
      s += std::to_string(arco);
      v -= arco * 40;
      primeiro = false;
    }
    s.push_back('.');
    s += std::to_string(v);
    v = 0;
    octetos = 0;
  }
  return s;
}

}  // namespace kov::der
