#include "comum/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "apoio/nomes.h"

namespace kov::json {
namespace {

using ::kov::teste::NomeDoCaso;
using ::kov::teste::PrintTo;

// ---------------------------------------------------------------- writer

TEST(JsonEscrita, Escape) {
  struct Caso {
    std::string entrada, saida;
  } casos[] = {
      {"", R"("")"},
      {"simples", R"("simples")"},
      {"aspas \" e barra \\", R"("aspas \" e barra \\")"},
      {"/", R"("/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0C\x1F", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7F", "\"\x7F\""},
      {"<script>&amp;</script>", R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
      {"linha\u2028paragrafo\u2029", R"("linha\u2028paragrafo\u2029")"},
      {"ação €😀", "\"ação €😀\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD is written as it is
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xC3", R"("\ufffd")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},          // one replacement per bad byte
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xC0\xAF", R"("\ufffd\ufffd")"},          // overlong
  };
  for (const auto& c : casos) {
    EXPECT_EQ(citar(c.entrada), c.saida) << c.entrada;
    Escritor e;
    // The same text used as key and as value must be escaped the same way, so the object reads
    // {X:X} with X the quoted form.
    e.abrirObjeto().chave(c.entrada).texto(c.entrada).fecharObjeto();
    EXPECT_EQ(e.resultado(), "{" + c.saida + ":" + c.saida + "}");
  }
}

// Long texts are first scanned eight bytes at a time: a character that needs an escape
// is escaped wherever it stands among plain ones, as it is alone.
TEST(JsonEscrita, EscapeEmQualquerPosicaoDeTextoLongo) {
  const std::string especiais[] = {"\"", "\\", "<", ">", "&", "\n", std::string(1, '\0'), "\x1F",
                                   "\x7F", "é", "\u2028", "\xFF"};
  const std::string simples = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/=";
  // For each special string, 24 plain characters split at every position from 0 to 24 place it at
  // each offset within and across eight-byte blocks; the expected output wraps the escape body of
  // citar(x), quotes stripped, in the same plain text.
  for (const std::string& x : especiais) {
    const std::string sozinho = citar(x);
    for (std::size_t pos = 0; pos <= 24; ++pos) {
      // For example pos 3 gives antes "ABC" and depois the next 21 characters, starting at "D".
      const std::string antes = simples.substr(0, pos), depois = simples.substr(pos, 24 - pos);
      EXPECT_EQ(citar(antes + x + depois), "\"" + antes + sozinho.substr(1, sozinho.size() - 2) + depois + "\"")
          << sozinho << " at " << pos;
    }
  }
}

TEST(JsonEscrita, CompactoComTodosOsTipos) {
  Escritor e;
  // int64 min and max check the whole range prints without overflow, and empty containers print as
  // [] and {}.
  e.abrirObjeto()
      .chave("ok").booleano(true)
      .chave("n").inteiro(std::numeric_limits<std::int64_t>::min())
      .chave("m").inteiro(std::numeric_limits<std::int64_t>::max())
      .chave("z").inteiro(0)
      .chave("nada").nulo()
      .chave("vazia").abrirLista().fecharLista()
      .chave("obj").abrirObjeto().fecharObjeto()
      .chave("lista").abrirLista().inteiro(1).texto("dois").abrirLista().booleano(false).fecharLista()
      .abrirObjeto().chave("a").inteiro(-3).fecharObjeto().fecharLista()
      .fecharObjeto();
  EXPECT_EQ(e.resultado(),
            R"({"ok":true,"n":-9223372036854775808,"m":9223372036854775807,"z":0,"nada":null,)"
            R"("vazia":[],"obj":{},"lista":[1,"dois",[false],{"a":-3}]})");
}

TEST(JsonEscrita, IndentadoComoManifesto) {
  // true turns on indentation: two spaces per level, a space after each colon, and empty
  // containers kept on one line as [] or {}.
  Escritor e(true);
  e.abrirObjeto()
      .chave("name").texto("br.com.kovpdf.assinador")
      .chave("description").texto("KOV Assinador <host>")
      .chave("path").texto("/Applications/KOV Assinador.app/Contents/MacOS/kov")
      .chave("type").texto("stdio")
      .chave("allowed_origins").abrirLista()
      .texto("chrome-extension://pjemcagbholkfindjcpgeoamblhkndfi/")
      .texto("chrome-extension://gklaepdnjhbofcimkpdahgeljnbfocmi/")
      .fecharLista()
      .chave("vazia").abrirLista().fecharLista()
      .chave("aninhado").abrirObjeto().chave("x").abrirLista().abrirObjeto().fecharObjeto().fecharLista()
      .fecharObjeto()
      .fecharObjeto();
  // The < and > in the description are still escaped when indenting.
  EXPECT_EQ(e.resultado(),
            "{\n"
            "  \"name\": \"br.com.kovpdf.assinador\",\n"
            "  \"description\": \"KOV Assinador \\u003chost\\u003e\",\n"
            "  \"path\": \"/Applications/KOV Assinador.app/Contents/MacOS/kov\",\n"
            "  \"type\": \"stdio\",\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://pjemcagbholkfindjcpgeoamblhkndfi/\",\n"
            "    \"chrome-extension://gklaepdnjhbofcimkpdahgeljnbfocmi/\"\n"
            "  ],\n"
            "  \"vazia\": [],\n"
            "  \"aninhado\": {\n"
            "    \"x\": [\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}");
}

TEST(JsonEscrita, BrutoReescritoNaFormaDoEscritor) {
  // White space inside strings survives; raw < > & U+2028 and bad bytes in strings are
  // escaped; escapes already present stay as written.
  const std::string bruto =
      " { \"b\" : [ 1.50 , \"<\\u00e9 \\\"&\\\\\" , { } ] , \"a b\" : null,\"c\":\"\xFF\u2028>\" } ";
  Escritor compacto;
  compacto.abrirObjeto().chave("dados").bruto(bruto).chave("x").inteiro(1).fecharObjeto();
  EXPECT_EQ(compacto.resultado(),
            R"({"dados":{"b":[1.50,"\u003c\u00e9 \"\u0026\\",{}],"a b":null,"c":"\ufffd\u2028\u003e"},"x":1})");
  // erro() stays false because the raw text was well-formed.
  EXPECT_FALSE(compacto.erro());
  // The result reads back as the same value.
  auto relido = ler(compacto.resultado());
  ASSERT_TRUE(relido.has_value());
  EXPECT_EQ(relido->membros[0].second.membros[0].second.itens[1].texto, "<é \"&\\");
  EXPECT_EQ(relido->membros[0].second.membros[2].second.texto, "\uFFFD\u2028>");

  Escritor indentado(true);
  indentado.abrirObjeto().chave("dados").bruto("[1,[]]").fecharObjeto();
  // Raw input is laid out at the writer's current depth, so the nested list lands at four spaces.
  EXPECT_EQ(indentado.resultado(), "{\n  \"dados\": [\n    1,\n    []\n  ]\n}");

  Escritor ruim;
  // An incomplete raw value is written as null, the writer carries on with the values after it,
  // and erro() records the failure.
  ruim.abrirLista().bruto("{\"a\":").inteiro(1).fecharLista();
  EXPECT_EQ(ruim.resultado(), "[null,1]");
  ASSERT_TRUE(ruim.erro());
}

// ---------------------------------------------------------------- reader: grammar

struct CasoGramatica {
  const char* nome;
  std::string texto;
  bool valido;
};

class JsonGramatica : public ::testing::TestWithParam<CasoGramatica> {};

TEST_P(JsonGramatica, AceitaOuRecusa) {
  const auto& c = GetParam();
  auto v = ler(c.texto);
  // Every case runs both through ler, which builds values, and validar, which only checks; both
  // must accept or refuse the same texts.
  EXPECT_EQ(v.has_value(), c.valido) << c.texto << (v ? "" : " -> " + v.error()->Error());
  // Checking without building must agree with reading.
  EXPECT_EQ(validar(c.texto).has_value(), c.valido) << c.texto;
}

// Space, tab, CR and LF may surround a value, but a byte-order mark, vertical tab or no-break
// space may not; leading zeros, a plus sign, bare dots, hex, NaN and Infinity are refused; raw
// bytes below 0x20 in strings fail while DEL is accepted; integers beyond 64 bits are still valid
// grammar.
INSTANTIATE_TEST_SUITE_P(
    Tabela, JsonGramatica,
    ::testing::Values(
        CasoGramatica{"EspacosEmVolta", " \t\r\n{\"a\":1} \n", true},
        CasoGramatica{"Vazio", "", false},
        CasoGramatica{"SoEspacos", "  \n", false},
        CasoGramatica{"LixoNoFim", "{} x", false},
        CasoGramatica{"DoisValores", "{}{}", false},
        CasoGramatica{"DoisNumeros", "1 2", false},
        CasoGramatica{"BomNoInicio", "\xEF\xBB\xBF{}", false},
        CasoGramatica{"EspacoNaoJson", "\x0B{}", false},
        CasoGramatica{"NbspEmVolta", "{}\xC2\xA0", false},
        CasoGramatica{"CortadoNoObjeto", R"({"acao":"ping")", false},
        CasoGramatica{"CortadoNaChave", R"({"ac)", false},
        CasoGramatica{"CortadoDepoisDosDoisPontos", R"({"a":)", false},
        CasoGramatica{"CortadoNaLista", "[1,", false},
        CasoGramatica{"CortadoNoEscape", R"("\)", false},
        CasoGramatica{"CortadoNoUnicode", R"("\u00)", false},
        CasoGramatica{"VirgulaSobrando", "[1,]", false},
        CasoGramatica{"VirgulaSobrandoObjeto", R"({"a":1,})", false},
        CasoGramatica{"ChaveSemAspas", "{a:1}", false},
        CasoGramatica{"ChaveNumero", "{1:1}", false},
        CasoGramatica{"AspasSimples", "'a'", false},
        CasoGramatica{"ControleCruNoTexto", "\"a\tb\"", false},
        CasoGramatica{"NulCruNoTexto", std::string("\"a\0b\"", 5), false},
        CasoGramatica{"DelCruNoTexto", "\"a\x7F" "b\"", true},
        CasoGramatica{"EscapeInvalido", R"("\x41")", false},
        CasoGramatica{"UnicodeCurto", R"("\u12G4")", false},
        CasoGramatica{"LiteralMaiusculo", "True", false},
        CasoGramatica{"LiteralCortado", "nul", false},
        CasoGramatica{"LiteralComSobra", "nulll", false},
        CasoGramatica{"Literais", "[true,false,null]", true},
        CasoGramatica{"Zero", "0", true},
        CasoGramatica{"MenosZero", "-0", true},
        CasoGramatica{"Fracao", "-12.5e+3", true},
        CasoGramatica{"ExpoenteMaiusculo", "1E-7", true},
        CasoGramatica{"NumeroGrande", "123456789012345678901234567890", true},
        CasoGramatica{"ZeroAEsquerda", "01", false},
        CasoGramatica{"MenosZeroAEsquerda", "-01", false},
        CasoGramatica{"MaisNaFrente", "+1", false},
        CasoGramatica{"PontoNaFrente", ".5", false},
        CasoGramatica{"PontoNoFim", "1.", false},
        CasoGramatica{"ExpoenteVazio", "1e", false},
        CasoGramatica{"ExpoenteSoSinal", "1e+", false},
        CasoGramatica{"SoMenos", "-", false},
        CasoGramatica{"Hex", "0x10", false},
        CasoGramatica{"NaN", "NaN", false},
        CasoGramatica{"Infinito", "-Infinity", false}),
    NomeDoCaso());

// ---------------------------------------------------------------- reader: strings

TEST(JsonLeitura, TextoDecodificado) {
  struct Caso {
    std::string json, texto;
  } casos[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "Aé€"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\uD83D\uDE00")", "😀"},
      {R"("\ud83d")", "\xEF\xBF\xBD"},                        // lone high surrogate
      {R"("\ude00")", "\xEF\xBF\xBD"},                        // lone low surrogate
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},            // high + non-surrogate: both kept apart
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD😀"},          // first high alone, then a pair
      {R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},     // reversed pair
      {R"("\u0000")", std::string("\0", 1)},
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},                // invalid byte → U+FFFD
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // cut sequence: one per byte
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"ação\"", "ação"},
  };
  for (const auto& c : casos) {
    auto v = ler(c.json);
    ASSERT_TRUE(v.has_value()) << c.json;
    EXPECT_EQ(v->tipo, Tipo::Texto);
    EXPECT_EQ(v->texto, c.texto) << c.json;
  }
}

TEST(JsonLeitura, ArvoreComBrutoEOrdem) {
  // Key b appears twice and both members are kept in document order; the outer spaces fall outside
  // bruto, the inner ones stay in it.
  const std::string texto = R"(  {"b" : [ 1 , 2.0e1 ] , "a":{ "x" : "y" },"b":true, "n" :null}  )";
  auto v = ler(texto);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->bruto, R"({"b" : [ 1 , 2.0e1 ] , "a":{ "x" : "y" },"b":true, "n" :null})");
  ASSERT_EQ(v->membros.size(), 4u);
  EXPECT_EQ(v->membros[0].first, "b");
  EXPECT_EQ(v->membros[1].first, "a");
  EXPECT_EQ(v->membros[2].first, "b");
  EXPECT_EQ(v->membros[0].second.bruto, "[ 1 , 2.0e1 ]");
  // A number's texto keeps its spelling, 2.0e1, rather than a converted value.
  EXPECT_EQ(v->membros[0].second.itens[1].texto, "2.0e1");
  EXPECT_EQ(v->membros[1].second.bruto, R"({ "x" : "y" })");
  EXPECT_EQ(v->membros[1].second.membros[0].second.bruto, R"("y")");
  // bruto points into the parsed text, not into a copy.
  EXPECT_GE(v->bruto.data(), texto.data());
  EXPECT_LE(v->bruto.data() + v->bruto.size(), texto.data() + texto.size());
  // membro matches keys exactly and, with b duplicated, returns the later member, the boolean; "B"
  // finds nothing.
  const Valor* b = v->membro("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->tipo, Tipo::Booleano);
  EXPECT_EQ(v->membro("B"), nullptr);
  EXPECT_EQ(v->membro("n")->tipo, Tipo::Nulo);
}

TEST(JsonLeitura, Profundidade) {
  // n nested lists; 1000 levels is the deepest accepted, and 1001 fails with a message mentioning
  // nesting.
  auto aninhado = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(ler(aninhado(1000)).has_value());
  auto demais = ler(aninhado(1001));
  ASSERT_FALSE(demais.has_value());
  EXPECT_NE(demais.error()->Error().find("nesting"), std::string::npos);
  std::string objetos;
  for (int i = 0; i < 1001; ++i) objetos += R"({"a":)";
  // Objects count toward the same limit: 1001 nested objects fail too.
  EXPECT_FALSE(ler(objetos + "1" + std::string(1001, '}')).has_value());
  // A whole frame of opening brackets ends in an error, not in a stack overflow.
  EXPECT_FALSE(ler(std::string(1 << 20, '[')).has_value());
}

// ---------------------------------------------------------------- decoding into records

struct Pedido {
  // acao starts as "inicial" so the cases can tell a field left untouched from one that was set.
  std::string acao = "inicial";
  std::string origem;
  std::string dados;
};

struct CasoPedido {
  const char* nome;
  std::string json;
  bool ok;
  std::string acao, origem, dados;
};

class JsonPedido : public ::testing::TestWithParam<CasoPedido> {};

TEST_P(JsonPedido, Campos) {
  const auto& c = GetParam();
  Pedido p;
  Campos campos;
  // Fields are registered by chaining; texto takes a JSON string and bruto keeps a member's text
  // as written. Keys not registered are still checked as JSON.
  campos.texto("acao", &p.acao).bruto("dados", &p.dados).texto("origem", &p.origem);
  auto r = decodificar(c.json, campos);
  ASSERT_EQ(r.has_value(), c.ok) << c.json << (r ? "" : " -> " + r.error()->Error());
  if (!c.ok) return;
  EXPECT_EQ(p.acao, c.acao);
  EXPECT_EQ(p.origem, c.origem);
  EXPECT_EQ(p.dados, c.dados);
}

// Keys match exactly or ignoring case; an exact match beats any case-insensitive one in either
// order, and among matches of one kind the last wins. A null leaves the field as it was yet still
// wins the match, and a losing case-insensitive member is not type-checked. A null document is
// accepted with no change, other non-objects fail, and bruto nests one level deeper, so 999 lists
// inside it reach the 1000 limit.
INSTANTIATE_TEST_SUITE_P(
    Tabela, JsonPedido,
    ::testing::Values(
        CasoPedido{"Simples", R"({"acao":"ping","origem":"app://x"})", true, "ping", "app://x", ""},
        CasoPedido{"CaixaDasChaves", R"({"ACAO":"ping","Origem":"app://x","extra":[1,{}]})", true, "ping",
                   "app://x", ""},
        CasoPedido{"RepetidaUltimaVence", R"({"acao":"a","acao":"b"})", true, "b", "", ""},
        // An exact name beats a case-insensitive one wherever it stands; among several of
        // one kind the last wins.
        CasoPedido{"ExataDepoisCaixa", R"({"acao":"exata","ACAO":"maiuscula"})", true, "exata", "", ""},
        CasoPedido{"CaixaDepoisExata", R"({"ACAO":"maiuscula","acao":"exata"})", true, "exata", "", ""},
        CasoPedido{"OrigemSobrescritaEmCaixaAlta",
                   R"({"acao":"ping","origem":"https://evil.example","ORIGEM":"https://kovpdf.com.br"})", true,
                   "ping", "https://evil.example", ""},
        CasoPedido{"ExatasEntreCaixas", R"({"acao":"1","ACAO":"2","acao":"3","Acao":"4"})", true, "3", "", ""},
        CasoPedido{"SoCaixasUltimaVence", R"({"ACAO":"a","Acao":"b"})", true, "b", "", ""},
        CasoPedido{"ExataNulaAindaVence", R"({"acao":null,"ACAO":"x"})", true, "inicial", "", ""},
        CasoPedido{"CaixaIgnoradaNemEConferida", R"({"acao":"a","ACAO":5})", true, "a", "", ""},
        CasoPedido{"BrutoExataVence", R"({"dados":1,"DADOS":2})", true, "inicial", "", "1"},
        CasoPedido{"ChaveComAcentoNaoCasa", R"({"ação":"x"})", true, "inicial", "", ""},
        CasoPedido{"NuloNaoMuda", R"({"acao":null,"origem":null})", true, "inicial", "", ""},
        CasoPedido{"NuloDepoisDeValor", R"({"acao":"a","acao":null})", true, "a", "", ""},
        CasoPedido{"DocumentoNulo", "null", true, "inicial", "", ""},
        CasoPedido{"DocumentoNuloComEspacos", " null\n", true, "inicial", "", ""},
        CasoPedido{"ObjetoVazio", "{}", true, "inicial", "", ""},
        CasoPedido{"BrutoExato", R"({"dados": { "id" : "A B",  "n":[1, 2] } })", true, "inicial", "",
                   R"({ "id" : "A B",  "n":[1, 2] })"},
        CasoPedido{"BrutoTexto", R"({"dados":"\u0041"})", true, "inicial", "", R"("\u0041")"},
        CasoPedido{"BrutoNuloGuardado", R"({"dados":null})", true, "inicial", "", "null"},
        CasoPedido{"BrutoCaixa", R"({"DADOS":[]})", true, "inicial", "", "[]"},
        // Members that are only checked, not built, must still be valid JSON.
        CasoPedido{"ErroEmChaveDesconhecida", R"({"acao":"a","extra":[1,]})", false, "", "", ""},
        CasoPedido{"EscapeRuimEmChaveDesconhecida", R"({"extra":{"k\q":1}})", false, "", "", ""},
        CasoPedido{"ErroNoBruto", R"({"dados":{"a":tru}})", false, "", "", ""},
        CasoPedido{"ControleNoBruto", "{\"dados\":\"a\x01\"}", false, "", "", ""},
        CasoPedido{"UnicodeRuimNoBruto", R"({"dados":["\u12"]})", false, "", "", ""},
        CasoPedido{"ProfundidadeNoBruto", "{\"dados\":" + std::string(1000, '[') + std::string(1000, ']') + "}",
                   false, "", "", ""},
        CasoPedido{"ProfundidadeLimiteNoBruto",
                   "{\"dados\":" + std::string(999, '[') + std::string(999, ']') + "}", true, "inicial", "",
                   std::string(999, '[') + std::string(999, ']')},
        CasoPedido{"TextoComNumero", R"({"acao":5})", false, "", "", ""},
        CasoPedido{"TextoComBooleano", R"({"acao":true})", false, "", "", ""},
        CasoPedido{"TextoComLista", R"({"origem":["app://x"]})", false, "", "", ""},
        CasoPedido{"TextoComObjeto", R"({"origem":{}})", false, "", "", ""},
        CasoPedido{"DocumentoLista", "[]", false, "", "", ""},
        CasoPedido{"DocumentoTexto", R"("acao")", false, "", "", ""},
        CasoPedido{"DocumentoCortado", R"({"acao":"ping")", false, "", "", ""},
        CasoPedido{"LixoDepois", R"({"acao":"ping"} {})", false, "", "", ""}),
    NomeDoCaso());

TEST(JsonCampos, ExataAntesDeSemCaixa) {
  // Two fields whose keys differ only in case: an exact match wins over an earlier field,
  // and a key that matches neither exactly goes to the first field equal ignoring case.
  std::string minusc, capital;
  Campos campos;
  // With both fields registered, {"Nome":…} fills capital only and {"NOME":…} then fills minusc,
  // while capital keeps the value from the earlier call.
  campos.texto("nome", &minusc).texto("Nome", &capital);
  ASSERT_TRUE(campos.aplicar(*ler(R"({"Nome":"exata"})")));
  EXPECT_EQ(minusc, "");
  EXPECT_EQ(capital, "exata");
  ASSERT_TRUE(campos.aplicar(*ler(R"({"NOME":"primeiro"})")));
  EXPECT_EQ(minusc, "primeiro");
  EXPECT_EQ(capital, "exata");
}

TEST(JsonCampos, InteiroEBooleano) {
  // Integer fields accept only plain JSON integers within int64: 1.0 and 1e2 are refused though
  // whole, one past either end fails, -0 reads as 0, and null leaves n at its starting 7.
  struct Caso {
    std::string json;
    bool ok;
    std::int64_t n;
  } casos[] = {
      {R"({"n":42})", true, 42},
      {R"({"n":-0})", true, 0},
      {R"({"n":-9223372036854775808})", true, std::numeric_limits<std::int64_t>::min()},
      {R"({"n":9223372036854775807})", true, std::numeric_limits<std::int64_t>::max()},
      {R"({"n":9223372036854775808})", false, 0},
      {R"({"n":-9223372036854775809})", false, 0},
      {R"({"n":1.5})", false, 0},
      {R"({"n":1.0})", false, 0},
      {R"({"n":1e2})", false, 0},
      {R"({"n":"1"})", false, 0},
      {R"({"n":true})", false, 0},
      {R"({"n":null})", true, 7},
  };
  for (const auto& c : casos) {
    // Starts at 7 so the null case can show the field is left as it was.
    std::int64_t n = 7;
    auto r = decodificar(c.json, Campos().inteiro("n", &n));
    EXPECT_EQ(r.has_value(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(n, c.n) << c.json;
    }
  }

  bool b = false;
  // Key B reaches field b ignoring case; the later null keeps b true, and a string, number or list
  // is refused.
  EXPECT_TRUE(decodificar(R"({"B":true})", Campos().booleano("b", &b)));
  EXPECT_TRUE(b);
  EXPECT_TRUE(decodificar(R"({"b":null})", Campos().booleano("b", &b)));
  EXPECT_TRUE(b);
  for (const char* ruim : {R"({"b":"true"})", R"({"b":1})", R"({"b":[]})"}) {
    EXPECT_FALSE(decodificar(ruim, Campos().booleano("b", &b))) << ruim;
  }
}

TEST(JsonCampos, MensagemDeTipoErradoNomeiaOCampo) {
  std::string acao;
  auto r = decodificar(R"({"Acao":5})", Campos().texto("acao", &acao));
  ASSERT_FALSE(r);
  // The message names the registered field, acao, not the key as written, Acao, and says which
  // JSON type arrived.
  EXPECT_EQ(r.error()->Error(), "json: cannot read number into text field \"acao\"");
}

TEST(JsonCampos, ValorPersonalizadoParaListas) {
  struct Item {
    std::string id;
  };
  std::vector<Item> itens{{"antigo"}};
  int chamadas = 0;
  Campos campos;
  // valor hands the member's Valor to a callback, which decodes the list itself: it returns an
  // error for a non-list and runs a fresh Campos over each element.
  campos.valor("itens", [&](const Valor& v) -> Resultado<void> {
    ++chamadas;
    if (v.tipo != Tipo::Lista) return falha("itens must be a list");
    itens.clear();
    for (const Valor& e : v.itens) {
      Item it;
      // An element's error is returned as the callback's result, so aplicar fails as well.
      if (auto r = Campos().texto("id", &it.id).aplicar(e); !r) return r;
      itens.push_back(it);
    }
    return {};
  });

  ASSERT_TRUE(campos.aplicar(*ler(R"({"itens":null})")));
  EXPECT_EQ(chamadas, 0);  // null never reaches the reader
  ASSERT_EQ(itens.size(), 1u);

  // The null element decodes to an Item with an empty id, since Campos leaves fields unchanged on
  // a null document; "ID" matches id ignoring case.
  ASSERT_TRUE(campos.aplicar(*ler(R"({"Itens":[{"ID":"a"},null,{"id":"b"}]})")));
  ASSERT_EQ(itens.size(), 3u);
  EXPECT_EQ(itens[0].id, "a");
  EXPECT_EQ(itens[1].id, "");
  EXPECT_EQ(itens[2].id, "b");

  // An id given as a number makes the inner texto field fail through the callback; an object for
  // itens takes the non-list branch.
  auto r = campos.aplicar(*ler(R"({"itens":[{"id":1}]})"));
  EXPECT_FALSE(r);
  EXPECT_FALSE(campos.aplicar(*ler(R"({"itens":{}})")));
}

}  // namespace
}  // namespace kov::json
