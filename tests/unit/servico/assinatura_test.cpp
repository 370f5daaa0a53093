// Single and batch signing: every failure row, the prompts, and the verified answers.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "apoio/fabrica_certificados.h"
#include "apoio/loja_falsa.h"
#include "comum/b64.h"
#include "comum/json.h"
#include "servico/assinatura.h"
#include "servico/listagem.h"
#include "rodape_esperado.h"

namespace kov::teste {
namespace {

// Default origin of every request built here. The rich prompt test shows this origin displayed as
// "Extensão KOV PDF (navegador)".
const char* const kExtensao = "chrome-extension://pjemcagbholkfindjcpgeoamblhkndfi";

// One eligible certificate plus two ineligible ones around it, shared by every test.
struct Certs {
  // The only certificate that signs successfully. Its subject has two CNs, and the prompts show
  // "Fulana de Tal", the later one, as the holder's name.
  CertTeste bom;
  CertTeste ec;
  // Its validity window ends 60 seconds before the shared set is built, so it is already expired
  // whenever any test reads it.
  CertTeste vencido;
  Certs() {
    Opcoes o;
    o.sujeito = {{"CN", "Maria"}, {"CN", "Fulana de Tal"}};
    o.usoChave = 1 | 2;
    bom = emitir(o);
    Opcoes e;
    e.algoritmo = Algoritmo::EC;
    e.sujeito = {{"CN", "Curva"}};
    ec = emitir(e);
    Opcoes v;
    v.sujeito = {{"CN", "Vencido"}};
    v.naoAntes = agora() - 7200;
    v.naoDepois = agora() - 60;
    vencido = emitir(v);
  }
};
// Function-local static: emitted once on first use and shared by every test, so each fingerprint
// stays the same for the whole run.
const Certs& certs() {
  static const Certs c;
  return c;
}

// Adds the EC and expired certificates before the good one, so the eligible certificate comes
// after two that may not sign.
template <class L>
void povoar(L& loja) {
  loja.adicionar(certs().ec);
  loja.adicionar(certs().vencido);
  loja.adicionar(certs().bom);
}

// The fingerprint requests use as "id" to pick the good certificate. Later tests show it is
// matched regardless of case, but not with spaces or colons added.
std::string idBom() { return impressao(*certs().bom.cert); }
Bytes digestPadrao() { return sha256("documento"); }

// Builds the single-signing request: an object with "id", "hash_b64" and "documento" in that
// order, under action "assinar".
Pedido pedidoUm(const std::string& id, const std::string& hash, const std::string& documento = "contrato.pdf",
                const std::string& origem = kExtensao) {
  json::Escritor e;
  e.abrirObjeto().chave("id").texto(id).chave("hash_b64").texto(hash).chave("documento").texto(documento).fecharObjeto();
  return Pedido{"assinar", e.tirar(), origem};
}
Pedido pedidoUm() { return pedidoUm(idBom(), b64(digestPadrao())); }

// Builds the batch request: "id" plus an "itens" list whose entries each carry "hash_b64" and
// "documento", under action "assinar_lote".
Pedido pedidoLote(const std::string& id, const std::vector<std::pair<std::string, std::string>>& itens,
                  const std::string& origem = kExtensao) {
  json::Escritor e;
  e.abrirObjeto().chave("id").texto(id).chave("itens").abrirLista();
  for (const auto& [hash, doc] : itens) {
    e.abrirObjeto().chave("hash_b64").texto(hash).chave("documento").texto(doc).fecharObjeto();
  }
  e.fecharLista().fecharObjeto();
  return Pedido{"assinar_lote", e.tirar(), origem};
}
// Item i gets the digest of "doc i" and the 1-based name "doc(i+1).pdf". For n=2 that gives
// doc1.pdf over "doc 0" and doc2.pdf over "doc 1", so every digest differs.
std::vector<std::pair<std::string, std::string>> itensLote(std::size_t n) {
  std::vector<std::pair<std::string, std::string>> v;
  for (std::size_t i = 0; i < n; ++i) v.emplace_back(b64(sha256("doc " + std::to_string(i))), "doc" + std::to_string(i + 1) + ".pdf");
  return v;
}

// Every failure answer must carry the message and code and no data at all.
void esperarFalha(const ResultadoAcao& r, const std::string& mensagem, const std::string& codigo) {
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Mensagem, mensagem);
  EXPECT_EQ(r.Codigo, codigo);
  EXPECT_FALSE(r.Dados);
}

// ---------- single document ----------

struct CasoPedido {
  const char* nome;
  std::string dados;
  const char* mensagem;
};

// Each malformed request must fail with code "pedido" before the store is listed. Structural
// problems give the generic message, while a null body or a bad hash gives the digest message.
TEST(Assinar, PedidosRecusadosAntesDeTocarNaLoja) {
  const std::string id = idBom();
  const std::string d = b64(digestPadrao());
  // Digests one byte short of and one byte past the 32 bytes of a SHA-256 digest.
  const Bytes d31(31, 1), d33(33, 1);
  std::string semPad = d;
  while (!semPad.empty() && semPad.back() == '=') semPad.pop_back();
  const std::string urlSafe = b64(Bytes(32, 0xFB));  // "+" and "/" in the standard alphabet
  std::string trocado = urlSafe;
  for (char& c : trocado) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // Guards that the swap really changed characters; otherwise the "alfabeto url" case would pass a
  // valid digest.
  ASSERT_NE(trocado, urlSafe);

  const char* invalido = "Pedido de assinatura inválido.";
  const char* resumo = "O resumo do documento é inválido.";
  const CasoPedido casos[] = {
      {"sem dados", "", invalido},
      {"lista", "[]", invalido},
      {"texto", "\"x\"", invalido},
      {"id numérico", "{\"id\":5,\"hash_b64\":\"" + d + "\"}", invalido},
      {"json quebrado", "{\"id\":", invalido},
      {"dados null", "null", resumo},
      {"sem hash", "{\"id\":\"" + id + "\"}", resumo},
      {"31 bytes", pedidoUm(id, b64(d31)).Dados, resumo},
      {"33 bytes", pedidoUm(id, b64(d33)).Dados, resumo},
      {"sem padding", pedidoUm(id, semPad).Dados, resumo},
      {"alfabeto url", pedidoUm(id, trocado).Dados, resumo},
      {"não base64", pedidoUm(id, "????").Dados, resumo},
  };
  // A fresh store per case, so a listing left over from one case cannot hide an early rejection in
  // another.
  for (const CasoPedido& c : casos) {
    LojaFalsa loja;
    povoar(loja);
    esperarFalha(assinar(Pedido{"assinar", c.dados, kExtensao}, loja, 0), c.mensagem, "pedido");
    EXPECT_EQ(loja.chamadasListar, 0) << c.nome;
    EXPECT_TRUE(loja.soListou()) << c.nome;
  }
}

// A certificate that is there but may not sign: the same code as an absent one, with the
// reason a person can act on, for one document and for a batch, before any prompt.
TEST(Assinar, CertificadoPresenteQueNaoPodeAssinarDizPorque) {
  struct Caso {
    const char* nome;
    Opcoes opcoes;
    std::string mensagem;
  };
  // Starts every ineligible certificate from the subject CN "Inelegivel", then applies the case's
  // own adjustment.
  auto com = [](auto ajuste) {
    Opcoes o;
    o.sujeito = {{"CN", "Inelegivel"}};
    ajuste(o);
    return o;
  };
  constexpr std::int64_t k15Mar2020 = 1584273600;  // 2020-03-15 12:00 UTC
  constexpr std::int64_t k4Jul2090 = 3802852800;   // 2090-07-04 12:00 UTC
  // Dates in messages are printed as dd/mm/yyyy from the validity bounds. "ec vencido" shows that
  // expiry is reported rather than the key type when both apply.
  const Caso casos[] = {
      {"vencido", com([&](Opcoes& o) {
         o.naoAntes = k15Mar2020 - 86400 * 365;
         o.naoDepois = k15Mar2020;
       }),
       "O certificado escolhido venceu em 15/03/2020."},
      {"ainda nao vale", com([&](Opcoes& o) {
         o.naoAntes = k4Jul2090;
         o.naoDepois = k4Jul2090 + 86400 * 365;
       }),
       "O certificado escolhido só vale a partir de 04/07/2090."},
      {"so cifra chaves", com([](Opcoes& o) { o.usoChave = 4; }),
       "O certificado escolhido não permite assinatura digital."},
      {"chave ec", com([](Opcoes& o) { o.algoritmo = Algoritmo::EC; }),
       "O certificado escolhido não tem chave RSA."},
      {"ec vencido", com([&](Opcoes& o) {
         o.algoritmo = Algoritmo::EC;
         o.naoAntes = k15Mar2020 - 86400;
         o.naoDepois = k15Mar2020;
       }),
       "O certificado escolhido venceu em 15/03/2020."},
      {"autoridade", com([](Opcoes& o) { o.ca = true; }),
       "O certificado escolhido é de uma autoridade certificadora e não assina documentos."},
  };
  // Each ineligible certificate is tried for a single document and for a two-item batch. Both must
  // fail with code "certificado" and the same message.
  for (const Caso& c : casos) {
    const CertTeste cert = emitir(c.opcoes);
    const std::string id = impressao(*cert.cert);
    {
      LojaFalsa loja;
      povoar(loja);
      // Added after povoar, so the store holds four certificates and the requested one is the last
      // added.
      loja.adicionar(cert);
      esperarFalha(assinar(pedidoUm(id, b64(digestPadrao())), loja, 0), c.mensagem, "certificado");
      EXPECT_TRUE(loja.soListou()) << c.nome;
    }
    {
      LojaFalsaCompleta loja;
      povoar(loja);
      loja.adicionar(cert);
      esperarFalha(assinarLote(pedidoLote(id, itensLote(2)), loja, 0), c.mensagem, "certificado");
      EXPECT_TRUE(loja.soListou()) << c.nome;
    }
  }
}

TEST(Assinar, CertificadoNaoEncontrado) {
  const std::string id = idBom();
  std::string comDoisPontos;
  // Builds the fingerprint with a colon between every two characters, e.g. "AB:CD:…", which must
  // not be taken as a match.
  for (std::size_t i = 0; i < id.size(); i += 2) comDoisPontos.append(i ? ":" : "").append(id, i, 2);
  // An unknown fingerprint, the real one padded by a space on either side, the colon form, and an
  // empty id: each must miss.
  for (const std::string& procurado : {std::string("0000000000000000000000000000000000000000"), " " + id,
                                       id + " ", comDoisPontos, std::string()}) {
    LojaFalsa loja;
    povoar(loja);
    esperarFalha(assinar(pedidoUm(procurado, b64(digestPadrao())), loja, 0),
                 "O certificado escolhido não está mais neste computador.", "certificado");
    // A miss costs exactly one listing; the store is not scanned again.
    EXPECT_EQ(loja.chamadasListar, 1);
    EXPECT_TRUE(loja.soListou()) << procurado;
  }
}

// A store that finds a certificate by fingerprint: its answer is used when it is the
// certificate asked for and eligible; otherwise (or when it finds nothing) the store is
// listed and the answer is what the listing gives.
class LojaComBusca : public LojaFalsa, public BuscadorPorImpressao {
 public:
  // Injected lookup. Each call first records the fingerprint in buscados, so the test can check
  // exactly what was asked.
  std::function<std::optional<Certificado>(std::string_view)> busca;
  std::vector<std::string> buscados;
  std::optional<Certificado> Buscar(std::string_view impressao) override {
    buscados.emplace_back(impressao);
    return busca(impressao);
  }
};

// The store's direct lookup is asked once, with the fingerprint in upper case. Its answer is used
// without listing only when it is the requested certificate and eligible.
TEST(Assinar, PelaImpressaoSemListarQuandoALojaSabe) {
  // Wraps a test certificate as the store would return it, under the store name "Loja de Teste".
  auto entrada = [](const CertTeste& c) { return Certificado{c.cert, {}, "Loja de Teste"}; };
  struct Caso {
    const char* nome;
    std::function<std::optional<Certificado>(std::string_view)> busca;
    std::string procurado;
    int listagens;
    const char* codigo;  // nullptr: signed
  };
  // A hit signs with no listing. A miss falls back to one listing and still signs. A wrong or
  // ineligible hit is checked against the listing, which refuses it with code "certificado".
  const Caso casos[] = {
      {"Achado", [&](std::string_view) { return entrada(certs().bom); }, idBom(), 0, nullptr},
      {"NaoAchado", [](std::string_view) { return std::nullopt; }, idBom(), 1, nullptr},
      {"OutroCertificado", [&](std::string_view) { return entrada(certs().bom); }, impressao(*certs().ec.cert), 1,
       "certificado"},
      {"Inelegivel", [&](std::string_view) { return entrada(certs().vencido); }, impressao(*certs().vencido.cert), 1,
       "certificado"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    LojaComBusca loja;
    povoar(loja);
    loja.busca = c.busca;
    // The request carries the fingerprint in lower case, while the lookup must receive it as
    // impressao produced it.
    std::string minusculo = c.procurado;
    for (char& ch : minusculo) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const ResultadoAcao r = assinar(pedidoUm(minusculo, b64(digestPadrao())), loja, 0);
    EXPECT_EQ(loja.buscados, std::vector<std::string>{c.procurado}) << "asked in upper case";
    EXPECT_EQ(loja.chamadasListar, c.listagens);
    if (c.codigo == nullptr) {
      ASSERT_TRUE(r.OK) << r.Mensagem;
      EXPECT_EQ(loja.digestsAssinados.size(), 1u);
    } else {
      EXPECT_EQ(r.Codigo, c.codigo);
      EXPECT_TRUE(loja.soListou());
    }
  }
}

// A listing error becomes code "loja", with a message that does not echo the store's own error
// text.
TEST(Assinar, LojaQueNaoListaNemPergunta) {
  LojaFalsa loja;
  povoar(loja);
  loja.erroListar = novoErro("sem acesso");
  esperarFalha(assinar(pedidoUm(), loja, 0), "Não foi possível ler os certificados deste computador.", "loja");
  EXPECT_TRUE(loja.soListou());
}

// A "no" at the prompt gives code "recusado" after exactly one confirmation, and the store never
// signs.
TEST(Assinar, RecusaNuncaChegaAAssinar) {
  LojaFalsa loja;
  povoar(loja);
  loja.resposta = false;
  esperarFalha(assinar(pedidoUm(), loja, 0), "A assinatura foi cancelada.", "recusado");
  EXPECT_EQ(loja.chamadasConfirmar, 1);
  EXPECT_TRUE(loja.digestsAssinados.empty());
}

TEST(Assinar, SucessoComAssinaturaVerificadaECertificado) {
  LojaFalsaLote loja;  // has batch signing, but one document always goes through Assinar
  povoar(loja);
  Pedido p = pedidoUm();
  // Lower-case id and a digest broken across lines are accepted.
  std::string minusculo = idBom();
  for (char& c : minusculo) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string quebrado = b64(digestPadrao());
  // Splits the 44-character base64 digest with a CRLF after its 20th character. Line breaks inside
  // the digest are tolerated.
  quebrado.insert(20, "\r\n");
  p = pedidoUm(minusculo, quebrado);
  // The window handle is passed through unchanged to the store, which records it in janelas.
  const ResultadoAcao r = assinar(p, loja, 0xABCDEF);
  ASSERT_TRUE(r.OK) << r.Mensagem;
  EXPECT_EQ(loja.chamadasAssinar, 1);
  EXPECT_EQ(loja.chamadasAssinarVarios, 0);
  EXPECT_EQ(loja.janelas, std::vector<std::uintptr_t>{0xABCDEF});
  ASSERT_EQ(loja.digestsAssinados.size(), 1u);
  EXPECT_EQ(loja.digestsAssinados[0], digestPadrao());

  auto v = json::ler(*r.Dados);
  ASSERT_TRUE(v);
  // The answer holds exactly two members, in order: the signature, then the DER certificate in
  // base64.
  ASSERT_EQ(v->membros.size(), 2u);
  EXPECT_EQ(v->membros[0].first, "assinatura_b64");
  EXPECT_EQ(v->membros[1].first, "certificado_b64");
  EXPECT_EQ(v->membros[1].second.texto, b64(certs().bom.der));
  auto assinatura = b64Decodificar(v->membros[0].second.texto);
  ASSERT_TRUE(assinatura);
  // 256 bytes, the modulus length of the good certificate's key, since an RSA signature is as long
  // as the modulus.
  EXPECT_EQ(assinatura->size(), 256u);
  EXPECT_TRUE(verificarAssinatura(*certs().bom.cert, digestPadrao(), *assinatura));
}

// In the plain-text prompt, the newline in the document name becomes a space, and the desktop app
// origin is shown as "KOV PDF para computador". The password notice is appended last.
TEST(Assinar, PerguntaSimplesTemOTextoCompleto) {
  LojaFalsa loja;
  povoar(loja);
  ASSERT_TRUE(assinar(pedidoUm(idBom(), b64(digestPadrao()), "Relatório\nfinal.pdf", "app://kov-pdf-desktop"), loja, 0).OK);
  EXPECT_EQ(loja.tituloRecebido, "KOV Assinador");
  EXPECT_EQ(loja.corpoRecebido,
            "Assinar este documento?\n\n"
            "Documento: Relatório final.pdf\n"
            "Site: KOV PDF para computador\n"
            "Certificado: Fulana de Tal\n\n"
            "Código de conferência: " + CodigoConferencia(digestPadrao()) + "\n\n"
            "Confira se o código é o mesmo mostrado pelo KOV PDF.\n" +
                std::string(kAvisoDeSenhaEsperado));
}

// A store with rich prompts gets the fields separately and chamadasConfirmar stays 0. An empty
// document name is shown as "(sem nome)", and a web origin is shown as is.
TEST(Assinar, PerguntaRicaRecebeOsCamposDoModelo) {
  struct Caso {
    std::string documento, origem, linhaDocumento, linhaSite;
  };
  for (const Caso& c : {Caso{"", kExtensao, "Documento: (sem nome)", "Site: Extensão KOV PDF (navegador)"},
                        Caso{"a.pdf", "https://kovpdf.com.br", "Documento: a.pdf", "Site: https://kovpdf.com.br"}}) {
    LojaFalsaRica loja;
    povoar(loja);
    ASSERT_TRUE(assinar(pedidoUm(idBom(), b64(digestPadrao()), c.documento, c.origem), loja, 0).OK);
    EXPECT_EQ(loja.chamadasConfirmar, 0);
    ASSERT_TRUE(loja.perguntaRecebida);
    const Pergunta& p = *loja.perguntaRecebida;
    EXPECT_EQ(p.Titulo, "KOV Assinador");
    EXPECT_EQ(p.Instrucao, "Assinar este documento?");
    EXPECT_EQ(p.Conteudo, c.linhaDocumento + "\n" + c.linhaSite + "\nCertificado: Fulana de Tal");
    EXPECT_EQ(p.Destaque, "Código de conferência: " + CodigoConferencia(digestPadrao()));
    EXPECT_EQ(p.BotaoSim, "Assinar");
    EXPECT_EQ(p.BotaoNao, "Cancelar");
  }
}

// A subject with no CN at all still signs, and the prompt names the holder "(sem nome)".
TEST(Assinar, TitularSemNomeComum) {
  Opcoes o;
  o.sujeito = {{"O", "Só organização"}};
  const CertTeste semCN = emitir(o);
  LojaFalsaRica loja;
  loja.adicionar(semCN);
  ASSERT_TRUE(assinar(pedidoUm(impressao(*semCN.cert), b64(digestPadrao())), loja, 0).OK);
  EXPECT_NE(loja.perguntaRecebida->Conteudo.find("\nCertificado: (sem nome)"), std::string::npos);
}

// An error that classifies itself, like the keychain store's errors.
class ErroComCodigo : public NoErro, public Classificavel {
 public:
  // Only the classification reaches the answer. The message "PIN cancelado" is not shown, unlike
  // the "O certificado não assinou: …" form used for plain errors.
  std::string Error() const override { return "PIN cancelado"; }
  // Supplies the code and message used for the answer. The "erro classificado" case shows this
  // still applies when the error is wrapped by comContexto.
  std::pair<std::string, std::string> Classificar() const override { return {"recusado", "Cancelado no PIN."}; }
};

// Each case configures the store's misbehaviour through roteiro before the request runs.
struct CasoAssinatura {
  const char* nome;
  std::function<void(LojaFalsa&)> roteiro;
  const char* mensagem;
  const char* codigo;
};

// Store errors and signatures that fail verification (other key, one byte short or long, empty, or
// over another digest) are each turned into a failure. Verification failures share the naoConfere
// message.
TEST(Assinar, FalhasDaAssinaturaEDaVerificacao) {
  const char* naoConfere = "A assinatura gerada não confere com o certificado.";
  const CasoAssinatura casos[] = {
      {"erro simples", [](LojaFalsa& l) { l.falharNaAssinatura = 0; l.erroAssinatura = novoErro("token sumiu"); },
       "O certificado não assinou: token sumiu", "assinatura"},
      {"erro classificado",
       [](LojaFalsa& l) { l.falharNaAssinatura = 0; l.erroAssinatura = comContexto("x", std::make_shared<ErroComCodigo>()); },
       "Cancelado no PIN.", "recusado"},
      {"outra chave", [](LojaFalsa& l) { l.outraChaveNa = {0}; }, naoConfere, "assinatura"},
      {"um byte a menos", [](LojaFalsa& l) { l.truncarNa = {0}; }, naoConfere, "assinatura"},
      {"um byte a mais",
       [](LojaFalsa& l) {
         // Prepends a zero byte to a genuine signature, making it one byte longer than the
         // modulus.
         l.assinador = [](const Certificado&, BytesVista d) -> Resultado<Bytes> {
           Bytes s = assinarDigest(certs().bom.chave.get(), d);
           s.insert(s.begin(), 0);
           return s;
         };
       },
       naoConfere, "assinatura"},
      {"vazia", [](LojaFalsa& l) { l.assinador = [](const Certificado&, BytesVista) -> Resultado<Bytes> { return Bytes{}; }; },
       naoConfere, "assinatura"},
      {"de outro resumo",
       [](LojaFalsa& l) {
         l.assinador = [](const Certificado&, BytesVista) -> Resultado<Bytes> {
           return assinarDigest(certs().bom.chave.get(), sha256("outro"));
         };
       },
       naoConfere, "assinatura"},
  };
  for (const CasoAssinatura& c : casos) {
    LojaFalsa loja;
    povoar(loja);
    c.roteiro(loja);
    esperarFalha(assinar(pedidoUm(), loja, 0), c.mensagem, c.codigo);
    // Assinar is called exactly once in every case, so a failure is never retried.
    EXPECT_EQ(loja.chamadasAssinar, 1) << c.nome;
  }
}

// Verification requires an RSA key and a 32-byte digest. It accepts a key of another size, but
// only with a signature made by that key.
TEST(VerificarAssinatura, SoRSAComResumoDe32Bytes) {
  const Bytes d = digestPadrao();
  const Bytes s = assinarDigest(certs().bom.chave.get(), d);
  EXPECT_TRUE(verificarAssinatura(*certs().bom.cert, d, s));
  // The same signature over a 31-byte slice of the digest is refused.
  EXPECT_FALSE(verificarAssinatura(*certs().bom.cert, Bytes(d.begin(), d.end() - 1), s));
  EXPECT_FALSE(verificarAssinatura(*certs().ec.cert, d, s));
  // A key of another size: no minimum modulus is imposed.
  Opcoes o;
  // A 1024-bit RSA key, so its signatures are 128 bytes, and the 256-byte signature s cannot
  // verify under it.
  o.chave = chaveFixa(Algoritmo::RSA, 0, 1024);
  const CertTeste pequeno = emitir(o);
  EXPECT_TRUE(verificarAssinatura(*pequeno.cert, d, assinarDigest(pequeno.chave.get(), d)));
  EXPECT_FALSE(verificarAssinatura(*pequeno.cert, d, s));
}

namespace {

// The raw RSA private operation on `bloco` (as long as the modulus): a signature whose
// decoded block is exactly `bloco`, well formed or not.
Bytes assinarBloco(EVP_PKEY* chave, const Bytes& bloco) {
  // With RSA_NO_PADDING, the private operation needs input exactly as long as the modulus. Any
  // failure returns an empty vector, which the calling test rejects.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(chave, nullptr), EVP_PKEY_CTX_free);
  std::size_t n = bloco.size();
  Bytes s(n);
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_sign(ctx.get(), s.data(), &n, bloco.data(), bloco.size()) != 1) {
    return {};
  }
  return s;
}

// OpenSSL's own verdict, the reference for the host's check.
bool opensslAceita(EVP_PKEY* chave, BytesVista d, BytesVista s) {
  // Verifies d as a SHA-256 digest under PKCS#1 v1.5 padding, which is the verdict the host's
  // check is compared against.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(chave, nullptr), EVP_PKEY_CTX_free);
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_verify(ctx.get(), s.data(), s.size(), d.data(), d.size()) == 1;
}

// The PKCS#1 v1.5 block of `k` bytes: 00 01 FF.. 00 `resto`.
Bytes bloco(std::size_t k, const Bytes& resto, unsigned char tipo = 0x01) {
  // Filler is FF everywhere except the two header bytes, the zero separator and the trailing
  // resto. For example, k=256 with a 51-byte resto (19 prefix bytes plus 32 digest bytes) puts the
  // separator at index 204 and resto at 205..255.
  Bytes b(k, 0xff);
  b[0] = 0;
  b[1] = tipo;
  // Needs k of at least resto.size()+3; otherwise the index underflows.
  b[k - resto.size() - 1] = 0;
  std::copy(resto.begin(), resto.end(), b.end() - static_cast<std::ptrdiff_t>(resto.size()));
  return b;
}

}  // namespace

// Signatures right, forged and malformed, each judged as OpenSSL judges it.
TEST(VerificarAssinatura, MesmoVereditoQueOOpenSSL) {
  EVP_PKEY* chave = certs().bom.chave.get();
  // k is the modulus length in bytes; every hand-built block must have exactly this length.
  const std::size_t k = static_cast<std::size_t>(EVP_PKEY_get_size(chave));
  const Bytes d = digestPadrao();
  Bytes outro = d;
  // Flips one bit, so the digest differs by a single byte.
  outro[5] ^= 1;
  const Bytes prefixo256 = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  const Bytes prefixoSemNull = {0x30, 0x2f, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48,
                                0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x04, 0x20};
  const Bytes prefixoSha1 = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
  auto com = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Bytes certo = assinarDigest(chave, d);
  Bytes modulo(k);
  {
    BIGNUM* n = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(chave, "n", &n), 1);
    BN_bn2binpad(n, modulo.data(), static_cast<int>(k));
    BN_free(n);
  }
  Bytes lixoNoFim = bloco(k, com(prefixo256, d));
  // The insert and pop_back keep the block exactly k bytes long, so assinarBloco still accepts it.
  lixoNoFim.insert(lixoNoFim.begin() + 10, 0x00);  // the digest moves left, one byte of FF is lost
  lixoNoFim.pop_back();
  struct Caso {
    const char* nome;
    Bytes assinatura;
    bool aceita;
  };
  const Caso casos[] = {
      {"certa", certo, true},
      {"de outro resumo", assinarDigest(chave, outro), false},
      {"bloco montado à mão", assinarBloco(chave, bloco(k, com(prefixo256, d))), true},
      {"DigestInfo sem NULL", assinarBloco(chave, bloco(k, com(prefixoSemNull, d))), false},
      {"DigestInfo de SHA-1", assinarBloco(chave, bloco(k, com(prefixoSha1, Bytes(d.begin(), d.begin() + 20)))), false},
      {"enchimento de cifra (tipo 2)", assinarBloco(chave, bloco(k, com(prefixo256, d), 0x02)), false},
      {"resumo fora do lugar", assinarBloco(chave, lixoNoFim), false},
      {"um byte a menos", Bytes(certo.begin() + 1, certo.end()), false},
      {"um byte a mais", com(Bytes{0}, certo), false},
      {"igual ao módulo", modulo, false},
      {"zero", Bytes(k, 0), false},
      {"só uns", Bytes(k, 0xff), false},
  };
  // An empty signature here means assinarBloco failed, which would make that case meaningless, so
  // it stops the test.
  for (const Caso& c : casos) {
    ASSERT_FALSE(c.assinatura.empty()) << c.nome;
    EXPECT_EQ(opensslAceita(chave, d, c.assinatura), c.aceita) << c.nome;
    EXPECT_EQ(verificarAssinatura(*certs().bom.cert, d, c.assinatura), c.aceita) << c.nome;
  }
}

// ---------- batch ----------

TEST(AssinarLote, PedidosRecusadosAntesDeTocarNaLoja) {
  const std::string id = idBom();
  const std::string ok = b64(digestPadrao());
  const std::string curto = b64(Bytes(31, 2));
  const char* invalido = "Pedido de assinatura em lote inválido.";
  // Fifty-one items, all with bad digests. The count limit is checked first, so the count message
  // wins over any digest error.
  std::vector<std::pair<std::string, std::string>> cinquentaEUmRuins(51, {"!", "x"});
  const CasoPedido casos[] = {
      {"sem dados", "", invalido},
      {"dados null", "null", invalido},
      {"objeto vazio", "{}", invalido},
      {"itens null", "{\"id\":\"" + id + "\",\"itens\":null}", invalido},
      {"itens vazio", "{\"id\":\"" + id + "\",\"itens\":[]}", invalido},
      {"itens objeto", "{\"id\":\"" + id + "\",\"itens\":{}}", invalido},
      {"item número", "{\"id\":\"" + id + "\",\"itens\":[5]}", invalido},
      {"id número", "{\"id\":1,\"itens\":[{\"hash_b64\":\"" + ok + "\"}]}", invalido},
      {"51 itens ruins", pedidoLote(id, cinquentaEUmRuins).Dados, "O lote tem 51 documentos; o máximo é 50."},
      // Items past the limit are counted, not built, but the list must still be JSON.
      {"mil itens vazios", "{\"id\":\"" + id + "\",\"itens\":[{}" + [] {
         std::string r;
         for (int i = 1; i < 1000; ++i) r += ",{}";
         return r;
       }() + "]}", "O lote tem 1000 documentos; o máximo é 50."},
      {"lista quebrada depois do limite",
       pedidoLote(id, cinquentaEUmRuins).Dados.substr(0, pedidoLote(id, cinquentaEUmRuins).Dados.size() - 2) + ",tru]}",
       invalido},
      {"terceiro com 31 bytes", pedidoLote(id, {{ok, "a"}, {ok, "b"}, {curto, "c"}, {"!", "d"}}).Dados,
       "O resumo do documento 3 é inválido."},
      {"segundo null", "{\"id\":\"" + id + "\",\"itens\":[{\"hash_b64\":\"" + ok + "\"},null]}",
       "O resumo do documento 2 é inválido."},
      {"primeiro sem hash", "{\"id\":\"" + id + "\",\"itens\":[{\"documento\":\"a\"}]}",
       "O resumo do documento 1 é inválido."},
  };
  for (const CasoPedido& c : casos) {
    LojaFalsaCompleta loja;
    povoar(loja);
    esperarFalha(assinarLote(Pedido{"assinar_lote", c.dados, kExtensao}, loja, 0), c.mensagem, "pedido");
    EXPECT_EQ(loja.chamadasListar, 0) << c.nome;
    EXPECT_TRUE(loja.soListou()) << c.nome;
  }
}

// The batch path shares the single path's answers: a listing error gives "loja", an unknown id
// gives "certificado", and a refusal gives "recusado" before any signing.
TEST(AssinarLote, LojaCertificadoERecusa) {
  {
    LojaFalsaCompleta loja;
    povoar(loja);
    loja.erroListar = novoErro("x");
    esperarFalha(assinarLote(pedidoLote(idBom(), itensLote(2)), loja, 0),
                 "Não foi possível ler os certificados deste computador.", "loja");
    EXPECT_TRUE(loja.soListou());
  }
  for (const std::string& id : {std::string("AB"), std::string(40, '0')}) {
    LojaFalsaCompleta loja;
    povoar(loja);
    esperarFalha(assinarLote(pedidoLote(id, itensLote(2)), loja, 0),
                 "O certificado escolhido não está mais neste computador.", "certificado");
    EXPECT_TRUE(loja.soListou());
  }
  {
    LojaFalsaCompleta loja;
    povoar(loja);
    loja.resposta = false;
    esperarFalha(assinarLote(pedidoLote(idBom(), itensLote(2)), loja, 0), "A assinatura foi cancelada.", "recusado");
    // The batch prompt is asked once, and a "no" leaves AssinarVarios uncalled.
    EXPECT_EQ(loja.chamadasConfirmarPergunta, 1);
    EXPECT_EQ(loja.chamadasAssinarVarios, 0);
    EXPECT_TRUE(loja.digestsAssinados.empty());
  }
}

// Returns the signatures in answer order. It also checks that the answer has exactly two members,
// in order, with the good certificate's DER in base64. A body that fails to parse yields an empty
// list.
std::vector<std::string> assinaturasDe(const ResultadoAcao& r) {
  std::vector<std::string> v;
  auto j = json::ler(*r.Dados);
  if (!j) return v;
  EXPECT_EQ(j->membros.size(), 2u);
  EXPECT_EQ(j->membros[0].first, "assinaturas_b64");
  EXPECT_EQ(j->membros[1].first, "certificado_b64");
  EXPECT_EQ(j->membros[1].second.texto, b64(certs().bom.der));
  for (const json::Valor& s : j->membros[0].second.itens) v.push_back(s.texto);
  return v;
}

// A store with batch signing makes one AssinarVarios call. A plain store is asked once per item,
// 50 times. Both answers must verify item by item.
TEST(AssinarLote, SucessoPeloLoteOuUmAUm) {
  auto itens = itensLote(50);
  itens[7] = itens[3];  // the same digest twice is signed twice
  const Pedido p = pedidoLote(idBom(), itens);

  LojaFalsaLote lote;
  povoar(lote);
  // The window handle value 9 is arbitrary and only needs to reach the store.
  const ResultadoAcao r1 = assinarLote(p, lote, 9);
  ASSERT_TRUE(r1.OK) << r1.Mensagem;
  EXPECT_EQ(lote.chamadasAssinarVarios, 1);
  EXPECT_EQ(lote.chamadasAssinar, 0);

  LojaFalsa simples;
  povoar(simples);
  const ResultadoAcao r2 = assinarLote(p, simples, 9);
  ASSERT_TRUE(r2.OK) << r2.Mensagem;
  EXPECT_EQ(simples.chamadasAssinar, 50);

  for (const ResultadoAcao* r : {&r1, &r2}) {
    const auto ass = assinaturasDe(*r);
    ASSERT_EQ(ass.size(), 50u);
    for (std::size_t i = 0; i < ass.size(); ++i) {
      // Signature i must verify against item i's own digest, so the order of the answers matches
      // the order of the items.
      EXPECT_TRUE(verificarAssinatura(*certs().bom.cert, *b64Decodificar(itens[i].first), *b64Decodificar(ass[i])));
    }
    // PKCS#1 v1.5 signing is deterministic, so the repeated digest gets an identical signature on
    // both paths.
    EXPECT_EQ(ass[7], ass[3]);
  }
  ASSERT_EQ(simples.digestsAssinados.size(), 50u);
  EXPECT_EQ(simples.digestsAssinados[7], simples.digestsAssinados[3]);
}

// Any single failure aborts the whole batch with no data. On the one-by-one path, signing stops at
// the failing item.
TEST(AssinarLote, FalhasDeAssinaturaNaoDeixamResultadoParcial) {
  const char* naoConfere = "Uma assinatura gerada não confere com o certificado.";
  const CasoAssinatura semLote[] = {
      {"falha no segundo", [](LojaFalsa& l) { l.falharNaAssinatura = 1; l.erroAssinatura = novoErro("cartão removido"); },
       "O certificado não assinou: cartão removido", "assinatura"},
      {"falha classificada no último",
       [](LojaFalsa& l) { l.falharNaAssinatura = 2; l.erroAssinatura = std::make_shared<ErroComCodigo>(); },
       "Cancelado no PIN.", "recusado"},
      {"outra chave no terceiro", [](LojaFalsa& l) { l.outraChaveNa = {2}; }, naoConfere, "assinatura"},
      {"primeira cortada", [](LojaFalsa& l) { l.truncarNa = {0}; }, naoConfere, "assinatura"},
  };
  for (const CasoAssinatura& c : semLote) {
    LojaFalsa loja;
    povoar(loja);
    c.roteiro(loja);
    esperarFalha(assinarLote(pedidoLote(idBom(), itensLote(3)), loja, 0), c.mensagem, c.codigo);
    if (loja.falharNaAssinatura) {
      // falharNaAssinatura is a 0-based index, so failing at item k means k+1 Assinar calls and
      // none after it.
      EXPECT_EQ(loja.chamadasAssinar, static_cast<int>(*loja.falharNaAssinatura) + 1) << c.nome;
    }
  }

  struct CasoLote {
    const char* nome;
    std::function<void(LojaFalsaLote&)> roteiro;
    const char* mensagem;
    const char* codigo;
  };
  // sobraNoLote shifts how many signatures the batch call returns: -1 returns two for three items,
  // and -3 returns none. Too few signatures counts as a verification failure.
  const CasoLote comLote[] = {
      {"erro do lote", [](LojaFalsaLote& l) { l.falharNaAssinatura = 1; l.erroAssinatura = std::make_shared<ErroComCodigo>(); },
       "Cancelado no PIN.", "recusado"},
      {"uma a menos", [](LojaFalsaLote& l) { l.sobraNoLote = -1; }, naoConfere, "assinatura"},
      {"nenhuma", [](LojaFalsaLote& l) { l.sobraNoLote = -3; }, naoConfere, "assinatura"},
      {"outra chave na última", [](LojaFalsaLote& l) { l.outraChaveNa = {2}; }, naoConfere, "assinatura"},
  };
  for (const CasoLote& c : comLote) {
    LojaFalsaLote loja;
    povoar(loja);
    c.roteiro(loja);
    esperarFalha(assinarLote(pedidoLote(idBom(), itensLote(3)), loja, 0), c.mensagem, c.codigo);
    EXPECT_EQ(loja.chamadasAssinarVarios, 1) << c.nome;
    EXPECT_EQ(loja.chamadasAssinar, 0) << c.nome;
  }

  // Extra signatures beyond the items are neither checked nor answered.
  LojaFalsaLote sobra;
  povoar(sobra);
  // Returns four signatures for three items. The fourth is ignored, and the answer holds exactly
  // three.
  sobra.sobraNoLote = 1;
  const ResultadoAcao r = assinarLote(pedidoLote(idBom(), itensLote(3)), sobra, 0);
  ASSERT_TRUE(r.OK) << r.Mensagem;
  EXPECT_EQ(assinaturasDe(r).size(), 3u);
}

// Lines of the document list in the batch prompt.
std::vector<std::string> linhasDaLista(const Pergunta& p) {
  const std::size_t inicio = p.Conteudo.find("\n\n");
  std::vector<std::string> linhas;
  std::string resto = p.Conteudo.substr(inicio + 2);
  std::size_t pos = 0;
  while (true) {
    const std::size_t fim = resto.find('\n', pos);
    linhas.push_back(resto.substr(pos, fim == std::string::npos ? std::string::npos : fim - pos));
    if (fim == std::string::npos) break;
    pos = fim + 1;
  }
  return linhas;
}

// Up to 16 documents are all listed. Past that, 15 are listed plus a summary line: 17 items gives
// 15 lines and "mais 2", and 50 gives 15 lines and "mais 35".
TEST(AssinarLote, ListaDaPerguntaTemNoMaximo16Linhas) {
  struct Caso {
    std::size_t itens;
    std::size_t documentosListados;
    const char* resumo;  // last line, or null when every document is listed
  };
  for (const Caso& c : {Caso{1, 1, nullptr}, Caso{16, 16, nullptr}, Caso{17, 15, "  … e mais 2 documentos"},
                        Caso{50, 15, "  … e mais 35 documentos"}}) {
    LojaFalsaRica loja;
    povoar(loja);
    const auto itens = itensLote(c.itens);
    ASSERT_TRUE(assinarLote(pedidoLote(idBom(), itens), loja, 0).OK);
    const Pergunta& p = *loja.perguntaRecebida;
    EXPECT_EQ(p.Instrucao, "Assinar estes " + std::to_string(c.itens) + " documentos?");
    // A batch prompt has no highlighted code. Each listed line carries its own code in brackets
    // instead.
    EXPECT_EQ(p.Destaque, "");
    const auto linhas = linhasDaLista(p);
    ASSERT_EQ(linhas.size(), c.documentosListados + (c.resumo ? 1 : 0)) << c.itens;
    for (std::size_t i = 0; i < c.documentosListados; ++i) {
      // Line format: two spaces, the 1-based number, the name, and the item's code in brackets,
      // e.g. "  1. doc1.pdf  [code]".
      EXPECT_EQ(linhas[i], "  " + std::to_string(i + 1) + ". doc" + std::to_string(i + 1) + ".pdf  [" +
                               CodigoConferencia(*b64Decodificar(itens[i].first)) + "]");
    }
    if (c.resumo) {
      EXPECT_EQ(linhas.back(), c.resumo);
    }
  }
}

// In the plain batch text, a tab in a name becomes a space, and an 80-character name is cut to 70
// characters plus "…". No "Documento" line appears, and the site comes before the certificate.
TEST(AssinarLote, PerguntaSimplesTemOTextoCompleto) {
  LojaFalsa loja;
  povoar(loja);
  const Bytes d1 = sha256("um"), d2 = sha256("dois");
  const std::string longo(80, 'x');
  ASSERT_TRUE(assinarLote(pedidoLote(idBom(), {{b64(d1), "a\tb.pdf"}, {b64(d2), longo}}, "https://kovpdf.com.br"), loja, 0).OK);
  EXPECT_EQ(loja.tituloRecebido, "KOV Assinador");
  EXPECT_EQ(loja.corpoRecebido,
            "Assinar estes 2 documentos?\n\n"
            "Site: https://kovpdf.com.br\n"
            "Certificado: Fulana de Tal\n\n"
            "  1. a b.pdf  [" + CodigoConferencia(d1) + "]\n"
            "  2. " + std::string(70, 'x') + "…  [" + CodigoConferencia(d2) + "]\n\n"
            "Confira se os códigos são os mesmos mostrados pelo KOV PDF.\n" +
                std::string(kAvisoDeSenhaEsperado));
}

}  // namespace
}  // namespace kov::teste
