/*
 * Checks the length-prefixed framing. lerMensagem must consume exactly one frame (a four-byte
 * little-endian length, then that many body bytes) and leave everything after it unread. It must
 * refuse a bad length without reading the body, and tell input that ends cleanly from input that
 * stops inside a frame. EntradaMemoria feeds the bytes, optionally a fixed number per read, and
 * restante() shows what was left. escreverMensagem must send each table frame with a single write.
 */
#include "host/mensagem.h"

#include <gtest/gtest.h>

#include <string>

#include "apoio/nomes.h"
#include "apoio_host.h"
#include "host/fluxo.h"

namespace kov::host {
namespace {

using ::kov::teste::NomeDoCaso;
using ::kov::teste::PrintTo;

using teste::cabecalho;
using teste::quadro;

// Readable form of raw bytes for failure messages (and exact comparison).
std::string hex(std::string_view b) {
  // Each byte becomes two uppercase hex digits, high nibble first; a byte 0xA5 gives "A5".
  static constexpr char d[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// How a read ends: a whole body, a length refused from the header, input ending at a frame
// boundary, or input ending inside a frame.
enum class Esperado { Corpo, TamanhoInvalido, FimDaEntrada, FimInesperado };

struct CasoLeitura {
  const char* nome;
  std::string entrada;
  std::size_t pedaco;          // bytes per read(); 0: as many as asked
  Esperado esperado;
  std::size_t tamanhoCorpo;    // when Corpo
  std::string restante;        // input left unread afterwards
};

class LeituraDeQuadro : public testing::TestWithParam<CasoLeitura> {};

// Every case also checks the unread remainder, so a reader that over-reads or under-reads fails
// even when the result itself is right.
TEST_P(LeituraDeQuadro, ConsomeSoOQuadro) {
  const CasoLeitura& c = GetParam();
  EntradaMemoria in(c.entrada, c.pedaco);
  auto r = lerMensagem(in);
  switch (c.esperado) {
    case Esperado::Corpo:
      ASSERT_TRUE(r.has_value()) << r.error()->Error();
      EXPECT_EQ(r->size(), c.tamanhoCorpo);
      // The body must be exactly the bytes that follow the four header bytes.
      EXPECT_EQ(comoTexto(*r), std::string_view(c.entrada).substr(4, c.tamanhoCorpo));
      break;
    case Esperado::TamanhoInvalido:
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error()->Error(), "mensagem com tamanho inválido");
      break;
    case Esperado::FimDaEntrada:
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(ehFimDaEntrada(r.error())) << r.error()->Error();
      break;
    case Esperado::FimInesperado:
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(ehFimInesperado(r.error())) << r.error()->Error();
      break;
  }
  // Compared as hex so that differing non-printable bytes show in the failure message.
  EXPECT_EQ(hex(in.restante()), hex(c.restante));
}

const std::string corpo300(300, 'a');
// A body of exactly limiteMensagem bytes; MaximoAceito pairs it with cabecalho(0x100000), so the
// limit is inclusive and equals that length.
const std::string corpoMaximo(limiteMensagem, 'b');

// A refused length (zero, one past the maximum, or the bytes reversed) leaves the body unread. A
// whole header with no body counts as end of input, but a partial header or partial body counts as
// unexpected end. Pieces of 1 and 3 bytes force headers and bodies to be assembled across short
// reads.
INSTANTIATE_TEST_SUITE_P(
    Tabela, LeituraDeQuadro,
    testing::Values(
        CasoLeitura{"ZeroNaoLeCorpo", cabecalho(0) + "{}", 0, Esperado::TamanhoInvalido, 0, "{}"},
        CasoLeitura{"MaximoAceito", cabecalho(0x100000) + corpoMaximo, 0, Esperado::Corpo, limiteMensagem, ""},
        CasoLeitura{"UmAlemDoMaximoNaoLeCorpo", std::string("\x01\x00\x10\x00", 4) + "xyz", 0,
                    Esperado::TamanhoInvalido, 0, "xyz"},
        CasoLeitura{"Corpo300", std::string("\x2C\x01\x00\x00", 4) + corpo300, 0, Esperado::Corpo, 300, ""},
        CasoLeitura{"BigEndianRejeitado", std::string("\x00\x00\x01\x2C", 4) + corpo300, 0,
                    Esperado::TamanhoInvalido, 0, corpo300},
        CasoLeitura{"Vazia", "", 0, Esperado::FimDaEntrada, 0, ""},
        CasoLeitura{"CabecalhoCortado", std::string("\x05\x00\x00", 3), 0, Esperado::FimInesperado, 0, ""},
        CasoLeitura{"CorpoAusente", cabecalho(5), 0, Esperado::FimDaEntrada, 0, ""},
        CasoLeitura{"CorpoCortado", cabecalho(5) + "ab", 0, Esperado::FimInesperado, 0, ""},
        CasoLeitura{"DoisQuadrosNumPedaco", quadro("um") + quadro("dois"), 0, Esperado::Corpo, 2,
                    quadro("dois")},
        CasoLeitura{"LeiturasDeUmByte", quadro("{\"a\":1}") + quadro("x"), 1, Esperado::Corpo, 7, quadro("x")},
        CasoLeitura{"CabecalhoEmLeiturasCurtas", quadro(corpo300), 3, Esperado::Corpo, 300, ""}),
    NomeDoCaso());

// Every read fails, to check that the read error comes back unchanged and is not taken for end of
// input.
class EntradaQuebrada final : public Entrada {
 public:
  Resultado<std::size_t> ler(std::span<std::uint8_t>) override { return falha("read: Input/output error"); }
};

TEST(LeituraDeQuadro, FalhaDeLeituraVoltaComoEstava) {
  EntradaQuebrada in;
  auto r = lerMensagem(in);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()->Error(), "read: Input/output error");
  EXPECT_FALSE(ehFimDaEntrada(r.error()));
}

struct CasoEscrita {
  const char* nome;
  std::string json;
  std::string esperado;  // the whole frame
};

class EscritaDeQuadro : public testing::TestWithParam<CasoEscrita> {};

TEST_P(EscritaDeQuadro, UmaSoEscrita) {
  const CasoEscrita& c = GetParam();
  SaidaMemoria out;
  ASSERT_TRUE(escreverMensagem(out, c.json).has_value());
  EXPECT_EQ(out.escritas(), 1u);
  EXPECT_EQ(out.dados().size(), c.esperado.size());
  EXPECT_TRUE(out.dados() == c.esperado) << hex(out.dados().substr(0, 8));
}

// A JSON string literal of exactly n bytes, counting the two quotes; n must be at least 2.
std::string textoJson(std::size_t n) { return "\"" + std::string(n - 2, 'x') + "\""; }

// A body at the limit is framed as is; one byte more is replaced by the respostaGrande frame
// rather than sent.
INSTANTIATE_TEST_SUITE_P(
    Tabela, EscritaDeQuadro,
    testing::Values(
        CasoEscrita{"Ping", std::string(teste::respostaPing),
                    std::string("\x34\x00\x00\x00", 4) + std::string(teste::respostaPing)},
        CasoEscrita{"ExatamenteOLimite", textoJson(limiteMensagem),
                    std::string("\x00\x00\x10\x00", 4) + textoJson(limiteMensagem)},
        CasoEscrita{"UmAlemDoLimite", textoJson(limiteMensagem + 1),
                    std::string("\x3F\x00\x00\x00", 4) + std::string(respostaGrande)}),
    NomeDoCaso());

// With falhar set the write fails, and escreverMensagem must report it as a failed result.
TEST(EscritaDeQuadro, FalhaDeEscritaEDevolvida) {
  SaidaMemoria out;
  out.falhar = true;
  EXPECT_FALSE(escreverMensagem(out, "{}").has_value());
}

}  // namespace
}  // namespace kov::host
