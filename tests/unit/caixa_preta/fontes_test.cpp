// The running host finds what the person's browsers use: a token module registered with
// modutil in ~/.pki/nssdb or in a Firefox profile, A1 certificates in classic, snap and
// flatpak Firefox profiles; each is listed once and signs, and diagnostico names each
// source. Nothing here touches p11-kit's registry: the card is reachable only through the
// NSS module lists.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "apoio/cartao_teste.h"
#include "apoio_caixa_preta.h"
#include "comum/json_leitor.h"

namespace kov::caixa {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPin = "kov-pin-3307";

teste::CertTeste titular(const std::string& cn, long serie, int chave) {
  teste::Opcoes o;
  o.sujeito = {{"C", "BR"}, {"CN", cn}};
  o.usoChave = 1 | 2;
  o.serie = serie;
  o.chave = teste::chaveFixa(teste::Algoritmo::RSA, chave);
  return teste::emitir(o);
}

// Where the card's module is registered.
struct Registro {
  const char* nome;
  bool noNssdb;
  bool noFirefox;
};
void PrintTo(const Registro& r, std::ostream* o) { *o << r.nome; }

class FontesNoHost : public testing::TestWithParam<Registro> {
 protected:
  static void SetUpTestSuite() {
    certs_ = new std::map<std::string, teste::CertTeste>{
        {"nssdb", titular("Titular do nssdb", 301, 11)},     {"classico", titular("Titular Firefox", 302, 12)},
        {"snap", titular("Titular Firefox Snap", 303, 13)},  {"flatpak", titular("Titular Flatpak", 304, 14)},
        {"cartao", titular("Titular do Cartão", 305, 15)},
    };
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  static const teste::CertTeste& cert(const std::string& n) { return certs_->at(n); }

  void SetUp() override {
    cartao_ = std::make_unique<teste::CartaoTeste>(casa_.raiz() / "cartao");
    cartao_->identidade(cert("cartao"), "c1");
    cartao_->opcao("rotulo", "Cartao KOV");
    cartao_->opcao("pin", kPin);
    std::ofstream(casa_.raiz() / "pin") << kPin;

    // ~/.pki/nssdb, and the same certificate again in the classic profile.
    nssdb_.importarIdentidade(cert("nssdb"), "eu");
    casa_.usarBanco(nssdb_.pasta());
    classico_.importarIdentidade(cert("classico"), "eu");
    classico_.importarIdentidade(cert("nssdb"), "de novo");
    snap_.importarIdentidade(cert("snap"), "eu");
    flatpak_.importarIdentidade(cert("flatpak"), "eu");

    // Classic: relative Path= (the profile folder leads to the database); snap: absolute
    // Path=; flatpak: relative again, in its own tree.
    const fs::path h = casa_.home();
    fs::create_directories(h / ".mozilla/firefox");
    fs::create_directory_symlink(classico_.pasta(), h / ".mozilla/firefox/abcd.default-release");
    std::ofstream(h / ".mozilla/firefox/profiles.ini")
        << "[Install4F96D1932A9F858E]\nDefault=abcd.default-release\n\n[Profile0]\nName=default-release\n"
           "IsRelative=1\nPath=abcd.default-release\nDefault=1\n\n[General]\nVersion=2\n";
    fs::create_directories(h / "snap/firefox/common/.mozilla/firefox");
    std::ofstream(h / "snap/firefox/common/.mozilla/firefox/profiles.ini")
        << "[Profile0]\nName=snap\nIsRelative=0\nPath=" << snap_.pasta() << "\n";
    const fs::path flatpak = h / ".var/app/org.mozilla.firefox/.mozilla/firefox";
    fs::create_directories(flatpak);
    fs::create_directory_symlink(flatpak_.pasta(), flatpak / "x1y2.default");
    std::ofstream(flatpak / "profiles.ini") << "[Profile0]\nName=flatpak\nPath=x1y2.default\n";

    // The token maker's guide: modutil into the browser's database.
    const Registro& r = GetParam();
    if (r.noNssdb) registrar(nssdb_.pasta(), "Cartao KOV");
    if (r.noFirefox) registrar(classico_.pasta(), "Cartao KOV no Firefox");
  }

  void registrar(const std::string& banco, const std::string& nome) {
    std::vector<std::string> argv = {"modutil", "-dbdir", "sql:" + banco, "-add", nome, "-libfile",
                                     cartao_->biblioteca().string(), "-force"};
    // modutil loads the module to register it; in a sanitizer build the module needs the
    // sanitizer's runtime loaded first.
    if (const std::string asan = runtimeDoSanitizador(); !asan.empty()) {
      argv.insert(argv.begin(), {"env", "LD_PRELOAD=" + asan, "ASAN_OPTIONS=detect_leaks=0"});
    }
    std::string saida;
    ASSERT_EQ(teste::executar(argv, &saida), 0) << saida;
  }

  // The AddressSanitizer runtime this test process runs with, or "" when none.
  static std::string runtimeDoSanitizador() {
    std::ifstream mapas("/proc/self/maps");
    std::string linha;
    while (std::getline(mapas, linha)) {
      const auto p = linha.find('/');
      if (p != std::string::npos && linha.find("/libasan.so", p) != std::string::npos) return linha.substr(p);
    }
    return "";
  }

  Fim servir(const char* programa, const std::vector<std::string>& args, const std::vector<std::string>& corpos) {
    Chamada c{programa, args, "", casa_.ambiente()};
    c.ambiente.emplace_back("KOV_TESTE_PIN", (casa_.raiz() / "pin").string());
    c.ambiente.emplace_back("KOV_TESTE_RESPOSTA", "confirmar");
    for (const auto& b : corpos) c.entrada += quadro(b);
    Fim f = rodar(c);
    EXPECT_FALSE(f.estourou);
    EXPECT_EQ(f.status, 0);
    return f;
  }

  static std::map<std::string, teste::CertTeste>* certs_;
  Casa casa_;
  std::unique_ptr<teste::CartaoTeste> cartao_;
  teste::BancoNSS nssdb_, classico_, snap_, flatpak_;
};

std::map<std::string, teste::CertTeste>* FontesNoHost::certs_ = nullptr;

TEST_P(FontesNoHost, CadaCertificadoUmaVezEAssina) {
  const std::vector<std::string> nomes = {"nssdb", "classico", "snap", "flatpak", "cartao"};
  std::vector<std::string> corpos = {pedido("listar")};
  std::vector<Bytes> digests;
  for (const auto& n : nomes) {
    digests.push_back(teste::sha256("documento de " + n));
    corpos.push_back(pedido("assinar", R"({"id":")" + impressaoDe(cert(n).der) + R"(","hash_b64":")" +
                                           b64De(digests.back()) + R"(","documento":"d.pdf"})"));
  }
  Fim f = servir(kAssinadorTeste, {std::string(kOrigemExtensao) + "/"}, corpos);
  const auto r = quadros(f.saida);
  ASSERT_EQ(r.size(), corpos.size()) << f.saida;

  std::map<std::string, int> vezes;
  auto v = json::ler(r[0]);
  ASSERT_TRUE(v) << r[0];
  const json::Valor* d = v->membro("dados");
  const json::Valor* l = d ? d->membro("certificados") : nullptr;
  ASSERT_NE(l, nullptr) << r[0];
  for (const auto& c : l->itens) {
    if (const json::Valor* i = c.membro("id")) ++vezes[i->texto];
  }
  for (std::size_t i = 0; i < nomes.size(); ++i) {
    SCOPED_TRACE(nomes[i]);
    EXPECT_EQ(vezes[impressaoDe(cert(nomes[i]).der)], 1) << r[0];
    auto a = json::ler(r[i + 1]);
    ASSERT_TRUE(a) << r[i + 1];
    const json::Valor* dados = a->membro("dados");
    const json::Valor* sig = dados ? dados->membro("assinatura_b64") : nullptr;
    ASSERT_NE(sig, nullptr) << r[i + 1];
    EXPECT_TRUE(assinaturaConfere(b64De(cert(nomes[i]).der), digests[i], sig->texto));
  }
  EXPECT_EQ(cartao_->contar("C_Login 1"), 1);
}

// diagnostico names each source, where each module was registered, and what each gave.
TEST_P(FontesNoHost, DiagnosticoNomeiaCadaFonte) {
  Fim f = servir(kAssinador, {"diagnostico"}, {});
  const std::string& s = f.saida;
  std::vector<std::string> esperados = {
      "~/.pki/nssdb: encontrado, 1 certificado\n",
      "Firefox, perfil default-release (" + (casa_.home() / ".mozilla/firefox/abcd.default-release").string() +
          "), visto em ~/.mozilla/firefox/profiles.ini: encontrado, 2 certificados\n",
      "Firefox, perfil snap (" + snap_.pasta() + "), visto em ~/snap/firefox/common/.mozilla/firefox/profiles.ini",
      "Firefox, perfil flatpak (",
      "tempo de leitura dos bancos: ",
  };
  std::string registrado = "    registrado em: ";
  if (GetParam().noNssdb) registrado += "~/.pki/nssdb/pkcs11.txt";
  if (GetParam().noNssdb && GetParam().noFirefox) registrado += ", ";
  if (GetParam().noFirefox) registrado += "~/.mozilla/firefox/abcd.default-release/pkcs11.txt";
  esperados.push_back(cartao_->biblioteca().string() + ") — KOV Testes — Cartao de teste\n" + registrado +
                      "\n    listagem: ");
  for (const auto& e : esperados) EXPECT_NE(s.find(e), std::string::npos) << "missing: " << e << "\n" << s;
  EXPECT_NE(s.find(", 1 certificado\n    token \"Cartao KOV\""), std::string::npos) << s;
}

INSTANTIATE_TEST_SUITE_P(Caixa, FontesNoHost,
                         testing::Values(Registro{"so_no_nssdb", true, false}, Registro{"so_no_firefox", false, true},
                                         Registro{"nos_dois", true, true}),
                         [](const auto& i) { return std::string(i.param.nome); });

// A maker's module installed in a system library folder and registered nowhere is found
// by its well-known name and signs; the same file writable by others is never loaded. The
// folder is a tmpfs in a private mount namespace: the machine's /usr is never written.
TEST(FabricanteNoHost, ModuloSemRegistroNaPastaDoSistema) {
  if (::geteuid() != 0 || teste::executar({"unshare", "-m", "true"}) != 0) {
    GTEST_SKIP() << "needs root and a private mount namespace (unshare -m)";
  }
  Casa casa;
  const auto cert = titular("Titular do Token", 306, 16);
  teste::CartaoTeste bom(casa.raiz() / "fab", "eTPkcs11");
  bom.identidade(cert, "c1");
  bom.opcao("pin", kPin);
  teste::CartaoTeste aberto(casa.raiz() / "fab", "IDPrimePKCS11");
  aberto.identidade(titular("Titular Inseguro", 307, 17), "c1");
  std::ofstream(casa.raiz() / "pin") << kPin;

  auto rodarNoSistema = [&](const char* programa, const std::vector<std::string>& args, const std::string& entrada) {
    std::vector<std::string> a = {
        "-m", "/bin/sh", "-c",
        "mount -t tmpfs tmpfs /usr/local/lib && cp \"$0\"/lib*.so \"$0\"/lib*.so.conf /usr/local/lib/ && "
        "chmod 0644 /usr/local/lib/libeTPkcs11.so && chmod 0666 /usr/local/lib/libIDPrimePKCS11.so && exec \"$@\"",
        (casa.raiz() / "fab").string(), programa};
    a.insert(a.end(), args.begin(), args.end());
    Chamada c{"/usr/bin/unshare", a, entrada, casa.ambiente()};
    c.ambiente.emplace_back("KOV_TESTE_PIN", (casa.raiz() / "pin").string());
    c.ambiente.emplace_back("KOV_TESTE_RESPOSTA", "confirmar");
    Fim f = rodar(c);
    EXPECT_FALSE(f.estourou);
    EXPECT_EQ(f.status, 0) << f.erro;
    return f;
  };

  const Bytes digest = teste::sha256("documento do token");
  Fim f = rodarNoSistema(kAssinadorTeste, {std::string(kOrigemExtensao) + "/"},
                         quadro(pedido("listar")) +
                             quadro(pedido("assinar", R"({"id":")" + impressaoDe(cert.der) + R"(","hash_b64":")" +
                                                          b64De(digest) + R"(","documento":"d.pdf"})")));
  const auto r = quadros(f.saida);
  ASSERT_EQ(r.size(), 2u) << f.saida;
  EXPECT_NE(r[0].find(impressaoDe(cert.der)), std::string::npos) << r[0];
  auto a = json::ler(r[1]);
  ASSERT_TRUE(a) << r[1];
  const json::Valor* dados = a->membro("dados");
  const json::Valor* sig = dados ? dados->membro("assinatura_b64") : nullptr;
  ASSERT_NE(sig, nullptr) << r[1];
  EXPECT_TRUE(assinaturaConfere(b64De(cert.der), digest, sig->texto));
  EXPECT_EQ(aberto.contar("C_Initialize"), 0) << "a module others may rewrite was loaded";

  Fim d = rodarNoSistema(kAssinador, {"diagnostico"}, "");
  EXPECT_NE(d.saida.find("(/usr/local/lib/libeTPkcs11.so) — KOV Testes — Cartao de teste\n"
                         "    registrado em: tabela de módulos de fabricantes\n"),
            std::string::npos)
      << d.saida;
  EXPECT_EQ(d.saida.find("libIDPrimePKCS11.so"), std::string::npos) << d.saida;
}

}  // namespace
}  // namespace kov::caixa
