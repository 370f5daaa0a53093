// Signing on tokens and in the NSS database: PIN entry, one login per batch, errors that
// classify themselves, and the PIN kept out of every text.
#include <gtest/gtest.h>

#include <filesystem>

#include "apoio_pkcs11.h"
#include "certstore/certstore.h"
#include "certstore/pkcs11/pkcs11_store.h"
#include "loja/loja_chaveiro.h"
#include "servico/classificacao.h"
#include "loja/pedido_pin.h"

namespace kov::teste {
namespace {

using certstore::BatchSigner;
using certstore::Hash;
using certstore::Identity;
using certstore::SignerOpts;
using certstore::pkcs11::PKCS11Store;
using certstore::pkcs11::Settings;
using Estado = RespostaSegredo::Estado;

constexpr const char* kPin = "4321-pin-secreto";

std::shared_ptr<Identity> unica(PKCS11Store& st) {
  auto ids = st.Identities();
  EXPECT_TRUE(ids) << (ids ? "" : ids.error()->Error());
  if (!ids || ids->size() != 1) {
    ADD_FAILURE() << "expected one identity";
    return nullptr;
  }
  return ids->front();
}

Resultado<std::vector<Bytes>> assinarLote(Identity& id, const std::vector<Bytes>& digests, Hash h = Hash::SHA256) {
  auto* lote = dynamic_cast<BatchSigner*>(&id);
  if (lote == nullptr) return falha("no batch capability");
  return lote->SignMany(digests, SignerOpts{h});
}

std::vector<Bytes> digestsDe(int n) {
  std::vector<Bytes> r;
  for (int i = 0; i < n; ++i) r.push_back(sha256("documento " + std::to_string(i)));
  return r;
}

void semPin(const DialogoFalso& d, const Erro& e) {
  for (const auto& [t, x] : d.pedidos) {
    EXPECT_EQ(t.find(kPin), std::string::npos);
    EXPECT_EQ(x.find(kPin), std::string::npos);
  }
  if (e) {
    EXPECT_EQ(e->Error().find(kPin), std::string::npos);
    auto r = erroDeAssinatura(e);
    EXPECT_EQ(r.Mensagem.find(kPin), std::string::npos);
  }
}

class AssinaturaToken : public ::testing::Test {
 protected:
  SoftHSM hsm;
  DialogoFalso dialogo;

  PKCS11Store loja() {
    Settings s;
    s.registeredModules = false;
    s.modulePaths = {kSoftHSM};
    s.pins = std::make_shared<kov::PedidoPin>(dialogo);
    return PKCS11Store(s);
  }
};

// Every way a PIN entry can end, on a token.
TEST_F(AssinaturaToken, EntradaDoPin) {
  struct Caso {
    const char* nome;
    DialogoFalso::Resposta resposta;
    bool semDialogo;  // the store has no dialog runner at all
    const char* codigo;
    const char* mensagem;
  };
  const Caso casos[] = {
      {"certo", {Estado::Digitado, kPin}, false, "", ""},
      {"errado", {Estado::Digitado, "0000"}, false, "pin_incorreto",
       "PIN incorreto. Atenção: depois de algumas tentativas erradas o token é bloqueado."},
      {"cancelado", {Estado::Cancelado, ""}, false, "recusado", "A digitação do PIN foi cancelada. Nada foi assinado."},
      {"sem tela", {Estado::Indisponivel, ""}, false, "recusado",
       "A digitação do PIN foi cancelada. Nada foi assinado."},
      {"sem executor", {Estado::Indisponivel, ""}, true, "recusado",
       "A digitação do PIN foi cancelada. Nada foi assinado."},
  };
  auto c = emitir([] {
    Opcoes o;
    o.sujeito = {{"CN", "Titular do Token"}};
    return o;
  }());
  hsm.novoToken("Cartão  A3", kPin);
  hsm.importar("Cartão  A3", kPin, c, {0xAB, 0xCD});
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nome);
    dialogo.pedidos.clear();
    dialogo.respostas = {caso.resposta};
    Settings s;
    s.registeredModules = false;
    s.modulePaths = {kSoftHSM};
    s.pins = caso.semDialogo ? nullptr : std::make_shared<kov::PedidoPin>(dialogo);
    PKCS11Store st(s);
    auto id = unica(st);
    ASSERT_TRUE(id);
    auto signer = id->Signer();
    ASSERT_TRUE(signer);
    Bytes digest = sha256(caso.nome);
    auto sig = (*signer)->Sign(certstore::SystemRandom(), digest, SignerOpts{Hash::SHA256});
    if (caso.codigo[0] == 0) {
      ASSERT_TRUE(sig) << sig.error()->Error();
      EXPECT_TRUE(verificar(c.cert->ChavePublica(), digest, *sig));
    } else {
      ASSERT_FALSE(sig);
      auto r = erroDeAssinatura(sig.error());
      EXPECT_EQ(r.Codigo, caso.codigo) << sig.error()->Error();
      EXPECT_EQ(r.Mensagem, caso.mensagem);
      semPin(dialogo, sig.error());
    }
    if (!caso.semDialogo) {
      ASSERT_EQ(dialogo.pedidos.size(), 1u);
      EXPECT_EQ(dialogo.pedidos[0].first, "KOV Assinador");
      // The label as any outside text in a dialog: one space for the run of two.
      EXPECT_NE(dialogo.pedidos[0].second.find("\"Cartão A3\""), std::string::npos) << dialogo.pedidos[0].second;
    }
  }
}

// An empty entry is asked again, never sent: a zero-length PIN would cost the card one
// of its few tries. The prompt after the third empty entry would say so if one had been
// spent (SoftHSM2 then reports few attempts left).
TEST_F(AssinaturaToken, PinVazioNuncaChegaAoToken) {
  struct Caso {
    const char* nome;
    std::vector<DialogoFalso::Resposta> respostas;
    const char* codigo;  ///< "" for success
    std::size_t pedidos;
  };
  const Caso casos[] = {
      {"tres vazios", {{Estado::Digitado, ""}, {Estado::Digitado, ""}, {Estado::Digitado, ""}}, "recusado", 3},
      {"vazio e depois o certo", {{Estado::Digitado, ""}, {Estado::Digitado, kPin}}, "", 2},
      {"vazio e depois cancelado", {{Estado::Digitado, ""}, {Estado::Cancelado, ""}}, "recusado", 2},
      {"dois vazios e depois o certo", {{Estado::Digitado, ""}, {Estado::Digitado, ""}, {Estado::Digitado, kPin}}, "",
       3},
  };
  auto c = emitir({});
  hsm.novoToken("Vazio", kPin);
  hsm.importar("Vazio", kPin, c, {0x02});
  const std::string aviso = "Atenção: restam poucas tentativas";
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nome);
    auto st = loja();
    auto id = unica(st);
    ASSERT_TRUE(id);
    dialogo.pedidos.clear();
    dialogo.respostas.assign(caso.respostas.begin(), caso.respostas.end());
    auto r = assinarLote(*id, digestsDe(2));
    if (caso.codigo[0] == 0) {
      EXPECT_TRUE(r) << r.error()->Error();
    } else {
      ASSERT_FALSE(r);
      auto a = erroDeAssinatura(r.error());
      EXPECT_EQ(a.Codigo, caso.codigo) << r.error()->Error();
      EXPECT_EQ(a.Mensagem, "A digitação do PIN foi cancelada. Nada foi assinado.");
    }
    ASSERT_EQ(dialogo.pedidos.size(), caso.pedidos);
    for (std::size_t i = 0; i < dialogo.pedidos.size(); ++i) {
      const std::string& texto = dialogo.pedidos[i].second;
      EXPECT_EQ(texto.find("O PIN não pode ficar vazio.") != std::string::npos, i > 0) << texto;
      EXPECT_EQ(texto.find(aviso), std::string::npos) << texto;
    }
    // The next request finds the token with every try it had.
    dialogo.pedidos.clear();
    dialogo.respostas = {{Estado::Cancelado, ""}};
    EXPECT_FALSE(assinarLote(*id, digestsDe(1)));
    ASSERT_EQ(dialogo.pedidos.size(), 1u);
    EXPECT_EQ(dialogo.pedidos[0].second.find(aviso), std::string::npos) << dialogo.pedidos[0].second;
  }
}

// A token's label is the device's text: it must not draw lines of its own in the prompt.
TEST_F(AssinaturaToken, RotuloDoTokenLimpoNaPergunta) {
  const std::string rotulo = "A3\u2028Site: x\xc2\x85y\tz";
  auto c = emitir({});
  hsm.novoToken(rotulo, kPin);
  hsm.importar(rotulo, kPin, c, {0x03});
  auto st = loja();
  auto id = unica(st);
  ASSERT_TRUE(id);
  dialogo.cancelar();
  EXPECT_FALSE(assinarLote(*id, digestsDe(1)));
  ASSERT_EQ(dialogo.pedidos.size(), 1u);
  EXPECT_TRUE(dialogo.pedidos[0].second.starts_with("Digite o PIN do token ou cartão \"A3 Site: x y z\" para assinar."))
      << dialogo.pedidos[0].second;
}

// The token's flags are read afresh for every request: after a wrong PIN SoftHSM2 reports
// few attempts left, and the next prompt says so.
TEST_F(AssinaturaToken, AvisoDePoucasTentativas) {
  auto c = emitir({});
  hsm.novoToken("Avisos", kPin);
  hsm.importar("Avisos", kPin, c, {0x01});
  auto st = loja();
  auto id = unica(st);
  ASSERT_TRUE(id);
  const std::string aviso = "Atenção: restam poucas tentativas";
  dialogo.digitar("errado");
  dialogo.digitar(kPin);
  EXPECT_FALSE(assinarLote(*id, digestsDe(1)));
  EXPECT_TRUE(assinarLote(*id, digestsDe(1)));
  ASSERT_EQ(dialogo.pedidos.size(), 2u);
  EXPECT_EQ(dialogo.pedidos[0].second.find(aviso), std::string::npos);
  EXPECT_NE(dialogo.pedidos[1].second.find(aviso), std::string::npos) << dialogo.pedidos[1].second;
}

// Fifty digests, one PIN request, every signature valid; RSA and elliptic-curve keys.
TEST_F(AssinaturaToken, LoteDeCinquentaNumLogin) {
  for (Algoritmo alg : {Algoritmo::RSA, Algoritmo::EC}) {
    SCOPED_TRACE(alg == Algoritmo::RSA ? "RSA" : "EC");
    SoftHSM proprio;  // a fresh token folder for each key type
    Opcoes o;
    o.algoritmo = alg;
    o.chave = chaveFixa(alg, 7);
    auto c = emitir(o);
    proprio.novoToken("Lote", kPin);
    proprio.importar("Lote", kPin, c, {0x01});
    dialogo.pedidos.clear();
    dialogo.respostas.clear();
    dialogo.digitar(kPin);
    auto st = loja();
    auto id = unica(st);
    ASSERT_TRUE(id);
    auto digests = digestsDe(50);
    auto sigs = assinarLote(*id, digests);
    ASSERT_TRUE(sigs) << sigs.error()->Error();
    ASSERT_EQ(sigs->size(), 50u);
    for (std::size_t i = 0; i < 50; ++i) EXPECT_TRUE(verificar(c.cert->ChavePublica(), digests[i], (*sigs)[i])) << i;
    EXPECT_EQ(dialogo.pedidos.size(), 1u);

    // The login ended with the batch: the next request asks again.
    dialogo.digitar(kPin);
    auto mais = assinarLote(*id, digestsDe(1));
    ASSERT_TRUE(mais) << mais.error()->Error();
    EXPECT_EQ(dialogo.pedidos.size(), 2u);
  }
}

// Through the store the service talks to: a batch asks once, a cancelled PIN reaches the
// user as a refusal.
TEST_F(AssinaturaToken, PelaLojaDoServico) {
  auto c = emitir({});
  hsm.novoToken("Servico", kPin);
  hsm.importar("Servico", kPin, c, {0x01});
  Settings s;
  s.registeredModules = false;
  s.modulePaths = {kSoftHSM};
  s.pins = std::make_shared<kov::PedidoPin>(dialogo);
  LojaChaveiro loja([s] { return std::make_shared<PKCS11Store>(s); });
  auto lista = loja.Listar();
  ASSERT_TRUE(lista) << lista.error()->Error();
  ASSERT_EQ(lista->size(), 1u);
  EXPECT_EQ((*lista)[0].Provedor, "Servico (token ou cartão)");

  dialogo.digitar(kPin);
  auto digests = digestsDe(3);
  auto sigs = loja.AssinarVarios((*lista)[0], digests);
  ASSERT_TRUE(sigs) << sigs.error()->Error();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(verificar(c.cert->ChavePublica(), digests[i], (*sigs)[i]));
  EXPECT_EQ(dialogo.pedidos.size(), 1u);

  dialogo.cancelar();
  auto r = loja.Assinar((*lista)[0], digests[0]);
  ASSERT_FALSE(r);
  EXPECT_EQ(erroDeAssinatura(r.error()).Codigo, "recusado");
}

// Checks made before anything is asked of the token, in this order.
TEST_F(AssinaturaToken, ValidacaoAntesDoToken) {
  auto rsa = emitir({});
  Opcoes oEd;
  oEd.algoritmo = Algoritmo::Ed25519;
  oEd.sujeito = {{"CN", "Edwards"}};
  auto ed = emitir(oEd);
  hsm.novoToken("Regras", kPin);
  hsm.importar("Regras", kPin, rsa, {0x01});
  hsm.importar("Regras", kPin, ed, {0x02}, false);
  auto st = loja();
  auto ids = st.Identities();
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 2u);
  auto porChave = [&](TipoChave t) {
    for (auto& i : *ids) {
      if ((*i->Certificate())->TipoDaChave() == t) return i;
    }
    return std::shared_ptr<Identity>();
  };
  struct Caso {
    TipoChave chave;
    Hash hash;
    std::size_t tamanho;
    const char* erro;
  };
  const Caso casos[] = {
      {TipoChave::RSA, Hash::SHA256, 20, "bad digest for hash"},
      {TipoChave::RSA, Hash::Unknown, 32, "crypto: Size of unknown hash function"},
      {TipoChave::RSA, Hash::SHA224, 28, "unsupported hash algorithm"},
      {TipoChave::Ed25519, Hash::SHA256, 32, "unsupported key type"},
      {TipoChave::Ed25519, Hash::SHA224, 28, "unsupported key type"},
      {TipoChave::Ed25519, Hash::SHA256, 31, "bad digest for hash"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.erro);
    auto id = porChave(caso.chave);
    ASSERT_TRUE(id);
    auto r = assinarLote(*id, {Bytes(caso.tamanho, 7)}, caso.hash);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error()->Error(), caso.erro);
  }
  EXPECT_TRUE(dialogo.pedidos.empty()) << "no PIN is asked for a request that cannot succeed";
}

// A certificate whose key is not on the token is listed (the token hides keys before
// login) and fails after login as a missing key.
TEST_F(AssinaturaToken, ChaveAusente) {
  auto c = emitir({});
  hsm.novoToken("Sem Chave", kPin);
  hsm.importar("Sem Chave", kPin, c, {0x01}, false);
  dialogo.digitar(kPin);
  auto st = loja();
  auto id = unica(st);
  ASSERT_TRUE(id);
  auto r = assinarLote(*id, digestsDe(1));
  ASSERT_FALSE(r);
  auto a = erroDeAssinatura(r.error());
  EXPECT_EQ(a.Codigo, "chave_ausente");
  EXPECT_EQ(a.Mensagem,
            "A chave deste certificado não está disponível (token desconectado ou certificado sem chave privada).");
}

// The token's files vanish between listing and signing: a clean error naming the call.
TEST_F(AssinaturaToken, PastaDoTokenApagada) {
  auto c = emitir({});
  hsm.novoToken("Some", kPin);
  hsm.importar("Some", kPin, c, {0x01});
  dialogo.digitar(kPin);
  auto st = loja();
  auto id = unica(st);
  ASSERT_TRUE(id);
  for (auto& e : std::filesystem::directory_iterator(hsm.pastaTokens())) std::filesystem::remove_all(e.path());
  auto r = assinarLote(*id, digestsDe(3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->Error().rfind("C_", 0), 0u) << r.error()->Error();
  semPin(dialogo, r.error());
}

// The same certificate in the NSS database and on a token. Before login a database with a
// password and a token both hide their keys; the copy listed is the one whose key was seen,
// else the token's, and signing moves on to the other copy when the first has no key.
TEST(CopiasNoBancoENoToken, QualCopiaServeEOndeEstaAChave) {
  enum Onde { Token, Banco };
  struct Caso {
    const char* nome;
    std::string senhaBanco;
    bool chaveNoBanco, chaveNoToken;
    Onde listada;
    std::vector<Onde> pedidos;  // whose PIN or password is asked, in order
    const char* codigo;         // "" when the signature is made
  };
  const Caso casos[] = {
      {"banco com senha guarda só o certificado", kPin, false, true, Token, {Token}, ""},
      {"a chave está só no banco com senha", kPin, true, false, Token, {Token, Banco}, ""},
      {"a chave está nos dois", kPin, true, true, Token, {Token}, ""},
      {"a chave não está em nenhum", kPin, false, false, Token, {Token, Banco}, "chave_ausente"},
      // Without a password the database's key is seen at listing time: its copy serves.
      {"banco sem senha com a chave", "", true, true, Banco, {}, ""},
  };
  auto c = emitir({});
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nome);
    SoftHSM hsm;
    hsm.novoToken("Token Copia", kPin);
    hsm.importar("Token Copia", kPin, c, {0x07}, caso.chaveNoToken);
    BancoNSS banco(caso.senhaBanco);
    if (caso.chaveNoBanco) {
      banco.importarIdentidade(c, "eu");
    } else {
      banco.importarCertificado(c, "eu");
    }
    DialogoFalso dialogo;
    dialogo.digitar(kPin);
    dialogo.digitar(kPin);
    Settings s;
    s.databaseDir = banco.pasta();
    s.registeredModules = false;
    s.modulePaths = {kSoftHSM};
    s.pins = std::make_shared<kov::PedidoPin>(dialogo);
    PKCS11Store st(s);
    auto id = unica(st);
    ASSERT_TRUE(id);
    auto* pn = dynamic_cast<certstore::ProviderNamer*>(id.get());
    ASSERT_NE(pn, nullptr);
    EXPECT_EQ(pn->ProviderName(), caso.listada == Token ? "Token Copia (token ou cartão)" : "NSS (arquivo)");

    auto digests = digestsDe(2);
    auto r = assinarLote(*id, digests);
    if (caso.codigo[0] == 0) {
      ASSERT_TRUE(r) << r.error()->Error();
      for (std::size_t i = 0; i < digests.size(); ++i) EXPECT_TRUE(verificar(c.cert->ChavePublica(), digests[i], (*r)[i]));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(erroDeAssinatura(r.error()).Codigo, caso.codigo) << r.error()->Error();
    }
    std::vector<Onde> pedidos;
    for (const auto& [titulo, texto] : dialogo.pedidos) {
      pedidos.push_back(texto.find("banco de certificados do navegador") != std::string::npos ? Banco : Token);
    }
    EXPECT_EQ(pedidos, caso.pedidos);
  }
}

// The password of the NSS database: right, wrong, cancelled; none asked without one.
TEST(AssinaturaBanco, SenhaDoBanco) {
  struct Caso {
    const char* nome;
    std::string senhaBanco;
    std::vector<DialogoFalso::Resposta> respostas;
    const char* codigo;
    const char* mensagem;
    std::size_t pedidos;
  };
  const Caso casos[] = {
      {"sem senha", "", {}, "", "", 0},
      {"certa", kPin, {{Estado::Digitado, kPin}}, "", "", 1},
      {"errada", kPin, {{Estado::Digitado, "nada-disso"}}, "pin_incorreto",
       "Senha ou PIN incorreto. Atenção: num token, depois de algumas tentativas erradas ele é bloqueado.", 1},
      {"cancelada", kPin, {{Estado::Cancelado, ""}}, "recusado",
       "A digitação da senha ou do PIN foi cancelada. Nada foi assinado.", 1},
      // An empty password is asked again, three prompts in all, and never tried.
      {"vazia e depois a certa", kPin, {{Estado::Digitado, ""}, {Estado::Digitado, kPin}}, "", "", 2},
      {"sempre vazia", kPin, {{Estado::Digitado, ""}, {Estado::Digitado, ""}, {Estado::Digitado, ""}}, "recusado",
       "A digitação da senha ou do PIN foi cancelada. Nada foi assinado.", 3},
  };
  auto c = emitir({});
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nome);
    BancoNSS banco(caso.senhaBanco);
    banco.importarIdentidade(c, "eu");
    DialogoFalso dialogo;
    dialogo.respostas.assign(caso.respostas.begin(), caso.respostas.end());
    Settings s;
    s.databaseDir = banco.pasta();
    s.registeredModules = false;
    s.pins = std::make_shared<kov::PedidoPin>(dialogo);
    PKCS11Store st(s);
    auto id = unica(st);
    ASSERT_TRUE(id);
    auto digests = digestsDe(3);
    auto r = assinarLote(*id, digests);
    if (caso.codigo[0] == 0) {
      ASSERT_TRUE(r) << r.error()->Error();
      for (std::size_t i = 0; i < digests.size(); ++i) EXPECT_TRUE(verificar(c.cert->ChavePublica(), digests[i], (*r)[i]));
    } else {
      ASSERT_FALSE(r);
      auto a = erroDeAssinatura(r.error());
      EXPECT_EQ(a.Codigo, caso.codigo) << r.error()->Error();
      EXPECT_EQ(a.Mensagem, caso.mensagem);
      semPin(dialogo, r.error());
    }
    ASSERT_EQ(dialogo.pedidos.size(), caso.pedidos);
    for (std::size_t i = 0; i < dialogo.pedidos.size(); ++i) {
      const std::string& texto = dialogo.pedidos[i].second;
      EXPECT_NE(texto.find("banco de certificados do navegador"), std::string::npos);
      EXPECT_EQ(texto.find("A senha não pode ficar vazia.") != std::string::npos, i > 0) << texto;
    }
  }
}

}  // namespace
}  // namespace kov::teste
