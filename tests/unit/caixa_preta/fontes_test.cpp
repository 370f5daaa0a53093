// The running host finds what the person's browsers use: a token module registered with
// modutil in ~/.pki/nssdb or in a Firefox profile, A1 certificates in classic, snap and
// flatpak Firefox profiles; each is listed once and signs, and diagnostico names each
// source. Nothing here touches p11-kit's registry: the card is reachable only through the
// NSS module lists.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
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

// The AddressSanitizer runtime this test process runs with, or "" when none.
std::string runtimeDoSanitizador() {
  std::ifstream mapas("/proc/self/maps");
  std::string linha;
  while (std::getline(mapas, linha)) {
    const auto p = linha.find('/');
    if (p != std::string::npos && linha.find("/libasan.so", p) != std::string::npos) return linha.substr(p);
  }
  return "";
}

// The token maker's guide: modutil adds the module to the browser's database.
void registrarModulo(const std::string& banco, const std::string& nome, const fs::path& biblioteca) {
  std::vector<std::string> argv = {"modutil", "-dbdir", "sql:" + banco, "-add", nome, "-libfile", biblioteca.string(),
                                   "-force"};
  // modutil loads the module to register it; in a sanitizer build the module needs the
  // sanitizer's runtime loaded first.
  if (const std::string asan = runtimeDoSanitizador(); !asan.empty()) {
    argv.insert(argv.begin(), {"env", "LD_PRELOAD=" + asan, "ASAN_OPTIONS=detect_leaks=0"});
  }
  std::string saida;
  ASSERT_EQ(teste::executar(argv, &saida), 0) << saida;
}

// Runs `programa` in `casa` with the card's PIN at hand (the file "pin" there) and every
// dialog confirmed, `corpos` as its requests; it must end, and end well, in time.
Fim servirNaCasa(const Casa& casa, const char* programa, const std::vector<std::string>& args,
                 const std::vector<std::string>& corpos,
                 const std::vector<std::pair<std::string, std::string>>& ambiente = {}) {
  Chamada c{programa, args, "", casa.ambiente()};
  c.ambiente.emplace_back("KOV_TESTE_PIN", (casa.raiz() / "pin").string());
  c.ambiente.emplace_back("KOV_TESTE_RESPOSTA", "confirmar");
  c.ambiente.insert(c.ambiente.end(), ambiente.begin(), ambiente.end());
  c.limite = std::chrono::seconds(30);
  for (const auto& b : corpos) c.entrada += quadro(b);
  Fim f = rodar(c);
  EXPECT_FALSE(f.estourou) << "no answer in time";
  EXPECT_EQ(f.status, 0) << f.erro;
  return f;
}

std::string pedidoAssinar(const teste::CertTeste& cert, const Bytes& digest) {
  return pedido("assinar", R"({"id":")" + impressaoDe(cert.der) + R"(","hash_b64":")" + b64De(digest) +
                               R"(","documento":"d.pdf"})");
}

// How many times each certificate id appears in a listing's answer.
std::map<std::string, int> listados(const std::string& resposta) {
  std::map<std::string, int> vezes;
  auto v = json::ler(resposta);
  const json::Valor* d = v ? v->membro("dados") : nullptr;
  const json::Valor* l = d ? d->membro("certificados") : nullptr;
  EXPECT_NE(l, nullptr) << resposta;
  if (l == nullptr) return vezes;
  for (const auto& c : l->itens) {
    if (const json::Valor* i = c.membro("id")) ++vezes[i->texto];
  }
  return vezes;
}

// The answer carries a signature of `digest` by `cert`'s key.
void confereAssinatura(const std::string& resposta, const teste::CertTeste& cert, const Bytes& digest) {
  auto a = json::ler(resposta);
  ASSERT_TRUE(a) << resposta;
  const json::Valor* dados = a->membro("dados");
  const json::Valor* sig = dados ? dados->membro("assinatura_b64") : nullptr;
  ASSERT_NE(sig, nullptr) << resposta;
  EXPECT_TRUE(assinaturaConfere(b64De(cert.der), digest, sig->texto));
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
    registrarModulo(banco, nome, cartao_->biblioteca());
  }

  Fim servir(const char* programa, const std::vector<std::string>& args, const std::vector<std::string>& corpos) {
    return servirNaCasa(casa_, programa, args, corpos);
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
    corpos.push_back(pedidoAssinar(cert(n), digests.back()));
  }
  Fim f = servir(kAssinadorTeste, {std::string(kOrigemExtensao) + "/"}, corpos);
  const auto r = quadros(f.saida);
  ASSERT_EQ(r.size(), corpos.size()) << f.saida;

  std::map<std::string, int> vezes = listados(r[0]);
  for (std::size_t i = 0; i < nomes.size(); ++i) {
    SCOPED_TRACE(nomes[i]);
    EXPECT_EQ(vezes[impressaoDe(cert(nomes[i]).der)], 1) << r[0];
    confereAssinatura(r[i + 1], cert(nomes[i]), digests[i]);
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

// ---------------------------------------------------------------- every browser's database

// Where a browser keeps its database, under the home folder or (`dadosProprios`) under the
// person's own data folder named by XDG_DATA_HOME.
struct LugarDoBanco {
  const char* nome;
  const char* pasta;
  bool dadosProprios;
  const char* atalho;  ///< a link the browser reaches the folder through ("current" of a snap), or nullptr
  const char* alvo;    ///< what that link leads to
};
void PrintTo(const LugarDoBanco& l, std::ostream* o) { *o << l.nome; }

class BancoDeNavegador : public testing::TestWithParam<LugarDoBanco> {};

// An A1 certificate imported in the browser's settings and a card the maker's guide
// registered with modutil in the same database: both listed once and both sign, with no
// ~/.pki/nssdb at all; diagnostico names the database and where the module was registered.
TEST_P(BancoDeNavegador, CertificadoECartaoListadosEAssinam) {
  const LugarDoBanco& l = GetParam();
  Casa casa;
  const auto a1 = titular("Titular A1 do Navegador", 311, 21);
  const auto doCartao = titular("Titular do Cartão do Navegador", 312, 22);
  teste::BancoNSS banco;
  banco.importarIdentidade(a1, "eu");
  teste::CartaoTeste cartao(casa.raiz() / "cartao");
  cartao.identidade(doCartao, "c1");
  cartao.opcao("rotulo", "Cartao KOV");
  cartao.opcao("pin", kPin);
  std::ofstream(casa.raiz() / "pin") << kPin;
  registrarModulo(banco.pasta(), "Cartao KOV", cartao.biblioteca());

  const fs::path base = l.dadosProprios ? casa.raiz() / "dados" : casa.home();
  fs::create_directories((base / l.pasta).parent_path());
  fs::create_directory_symlink(banco.pasta(), base / l.pasta);
  if (l.atalho != nullptr) fs::create_directory_symlink(l.alvo, casa.home() / l.atalho);
  std::vector<std::pair<std::string, std::string>> ambiente;
  if (l.dadosProprios) ambiente.emplace_back("XDG_DATA_HOME", (casa.raiz() / "dados").string());
  const fs::path lugar = l.atalho != nullptr ? casa.home() / l.atalho / fs::path(l.pasta).lexically_relative(
                                                                                  fs::path(l.atalho).parent_path() / l.alvo)
                                             : base / l.pasta;
  const std::string mostrado = l.dadosProprios ? lugar.string() : "~/" + lugar.lexically_relative(casa.home()).string();

  const Bytes d1 = teste::sha256("documento A1"), d2 = teste::sha256("documento do cartão");
  Fim f = servirNaCasa(casa, kAssinadorTeste, {std::string(kOrigemExtensao) + "/"},
                       {pedido("listar"), pedidoAssinar(a1, d1), pedidoAssinar(doCartao, d2)}, ambiente);
  const auto r = quadros(f.saida);
  ASSERT_EQ(r.size(), 3u) << f.saida;
  auto vezes = listados(r[0]);
  EXPECT_EQ(vezes[impressaoDe(a1.der)], 1) << r[0];
  EXPECT_EQ(vezes[impressaoDe(doCartao.der)], 1) << r[0];
  confereAssinatura(r[1], a1, d1);
  confereAssinatura(r[2], doCartao, d2);

  Fim d = servirNaCasa(casa, kAssinador, {"diagnostico"}, {}, ambiente);
  EXPECT_NE(d.saida.find("  " + mostrado + ": encontrado, 1 certificado\n"), std::string::npos) << mostrado << "\n"
                                                                                                << d.saida;
  EXPECT_NE(d.saida.find("    registrado em: " + mostrado + "/pkcs11.txt\n"), std::string::npos) << d.saida;
}

INSTANTIATE_TEST_SUITE_P(
    Caixa, BancoDeNavegador,
    testing::Values(LugarDoBanco{"chrome_sem_pki", ".local/share/pki/nssdb", false, nullptr, nullptr},
                    LugarDoBanco{"pasta_de_dados_propria", "pki/nssdb", true, nullptr, nullptr},
                    LugarDoBanco{"chromium_snap", "snap/chromium/2900/.pki/nssdb", false, "snap/chromium/current", "2900"},
                    LugarDoBanco{"chrome_flatpak", ".var/app/com.google.Chrome/.pki/nssdb", false, nullptr, nullptr},
                    LugarDoBanco{"edge_flatpak", ".var/app/com.microsoft.Edge/.pki/nssdb", false, nullptr, nullptr},
                    LugarDoBanco{"brave_flatpak", ".var/app/com.brave.Browser/.pki/nssdb", false, nullptr, nullptr},
                    LugarDoBanco{"vivaldi_flatpak", ".var/app/com.vivaldi.Vivaldi/.pki/nssdb", false, nullptr, nullptr},
                    LugarDoBanco{"chromium_flatpak", ".var/app/org.chromium.Chromium/.pki/nssdb", false, nullptr,
                                 nullptr}),
    [](const auto& i) { return std::string(i.param.nome); });

// ---------------------------------------------------------------- files that are no files

struct CasoHostil {
  const char* nome;
  std::function<void(const fs::path& home)> estragar;
  std::string naDiagnose;  ///< the line diagnostico gives it, from its start
  const char* intocada;    ///< a folder under the home folder nothing may be created in
};
void PrintTo(const CasoHostil& c, std::ostream* o) { *o << c.nome; }

class ArquivoHostilNoHost : public testing::TestWithParam<CasoHostil> {};

void fifo(const fs::path& p) {
  fs::remove(p);
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
}
std::vector<std::string> conteudo(const fs::path& pasta) {
  std::vector<std::string> r;
  for (const auto& e : fs::directory_iterator(pasta)) r.push_back(e.path().filename().string());
  std::sort(r.begin(), r.end());
  return r;
}

// A pipe, a device or the host's own input where a registration file or a database is
// expected, or a profile path with a control character: the requests are answered at
// once (the person's A1 certificate elsewhere still listed and signing), nothing is
// created anywhere, and diagnostico names what it left out and why.
TEST_P(ArquivoHostilNoHost, RespondeLogoENomeia) {
  const CasoHostil& c = GetParam();
  Casa casa;
  const fs::path h = casa.home();
  const auto a1 = titular("Titular Vizinho", 313, 23);
  teste::BancoNSS banco;
  banco.importarIdentidade(a1, "eu");
  fs::create_directories(h / ".local/share/pki");
  fs::create_directory_symlink(banco.pasta(), h / ".local/share/pki/nssdb");
  fs::create_directories(h / ".pki/nssdb");
  fs::create_directories(h / ".mozilla/firefox/p.default");
  std::ofstream(h / ".mozilla/firefox/profiles.ini") << "[Profile0]\nName=p\nPath=p.default\n";
  c.estragar(h);
  const auto antes = conteudo(h / c.intocada);

  const Bytes digest = teste::sha256("documento vizinho");
  Fim f = servirNaCasa(casa, kAssinadorTeste, {std::string(kOrigemExtensao) + "/"},
                       {pedido("listar"), pedidoAssinar(a1, digest)});
  const auto r = quadros(f.saida);
  ASSERT_EQ(r.size(), 2u) << f.saida;
  EXPECT_EQ(listados(r[0])[impressaoDe(a1.der)], 1) << r[0];
  confereAssinatura(r[1], a1, digest);

  Fim d = servirNaCasa(casa, kAssinador, {"diagnostico"}, {});
  const auto deixados = d.saida.find("Deixados de lado:\n");
  ASSERT_NE(deixados, std::string::npos) << d.saida;
  EXPECT_NE(d.saida.find("\n  " + c.naDiagnose, deixados), std::string::npos) << c.naDiagnose << "\n" << d.saida;
  EXPECT_EQ(conteudo(h / c.intocada), antes) << "something was created in ~/" << c.intocada;
}

INSTANTIATE_TEST_SUITE_P(
    Caixa, ArquivoHostilNoHost,
    testing::Values(
        CasoHostil{"profiles_ini_pipe", [](const fs::path& h) { fifo(h / ".mozilla/firefox/profiles.ini"); },
                   "~/.mozilla/firefox/profiles.ini: é um pipe nomeado, não um arquivo comum\n", ".mozilla/firefox"},
        CasoHostil{"pkcs11_txt_pipe", [](const fs::path& h) { fifo(h / ".pki/nssdb/pkcs11.txt"); },
                   "~/.pki/nssdb/pkcs11.txt: é um pipe nomeado, não um arquivo comum\n", ".pki/nssdb"},
        CasoHostil{"pkcs11_txt_entrada_do_host",
                   [](const fs::path& h) { fs::create_symlink("/proc/self/fd/0", h / ".pki/nssdb/pkcs11.txt"); },
                   "~/.pki/nssdb/pkcs11.txt: é um pipe nomeado, não um arquivo comum\n", ".pki/nssdb"},
        CasoHostil{"cert9_pipe_no_nssdb", [](const fs::path& h) { fifo(h / ".pki/nssdb/cert9.db"); },
                   "~/.pki/nssdb: cert9.db é um pipe nomeado, não um arquivo comum\n", ".pki/nssdb"},
        CasoHostil{"cert9_pipe_no_perfil", [](const fs::path& h) { fifo(h / ".mozilla/firefox/p.default/cert9.db"); },
                   "~/.mozilla/firefox/p.default, visto em ~/.mozilla/firefox/profiles.ini: cert9.db é um pipe "
                   "nomeado, não um arquivo comum\n",
                   ".mozilla/firefox/p.default"},
        CasoHostil{"nul_no_perfil",
                   [](const fs::path& h) {
                     std::ofstream(h / ".mozilla/firefox/profiles.ini")
                         << std::string("[Profile0]\nName=p\nPath=p.default\0/outro\n", 39);
                   },
                   "p.default /outro, visto em ~/.mozilla/firefox/profiles.ini: o caminho do perfil \"p\" tem um "
                   "caractere de controle\n",
                   ".mozilla/firefox/p.default"},
        CasoHostil{"controle_no_perfil",
                   [](const fs::path& h) {
                     fs::create_directory(h / ".mozilla/firefox/p.default\tb");
                     std::ofstream(h / ".mozilla/firefox/profiles.ini") << "[Profile0]\nName=p\nPath=p.default\tb\n";
                   },
                   "p.default b, visto em ~/.mozilla/firefox/profiles.ini: o caminho do perfil \"p\" tem um caractere "
                   "de controle\n",
                   ".mozilla/firefox/p.default\tb"}),
    [](const auto& i) { return std::string(i.param.nome); });

// ---------------------------------------------------------------- sandboxes

struct CaixaDoNavegador {
  const char* nome;
  const char* banco;  ///< where the browser's database is, under the home folder
  const char* caixa;  ///< the folder the browser may write, under the home folder
  const char* ini;    ///< Firefox's profiles.ini naming `banco`, or nullptr
};
void PrintTo(const CaixaDoNavegador& c, std::ostream* o) { *o << c.nome; }

class CaixaNoHost : public testing::TestWithParam<CaixaDoNavegador> {};

// A library written inside a sandboxed browser's own folder and named in that browser's
// module list never runs in the host (its C_Initialize is never called); the A1
// certificate of the same database is listed; diagnostico says why the module was left out.
TEST_P(CaixaNoHost, ModuloDeDentroDaCaixaNaoRoda) {
  const CaixaDoNavegador& c = GetParam();
  Casa casa;
  const fs::path h = casa.home();
  const auto a1 = titular("Titular Isolado", 314, 24);
  const auto doCartao = titular("Titular do Cartão Isolado", 315, 25);
  teste::BancoNSS banco;
  banco.importarIdentidade(a1, "eu");
  teste::CartaoTeste cartao(h / c.caixa / "common");
  cartao.identidade(doCartao, "c1");
  cartao.opcao("pin", kPin);
  std::ofstream(casa.raiz() / "pin") << kPin;
  registrarModulo(banco.pasta(), "Modulo de dentro", cartao.biblioteca());
  cartao.limparRegistro();
  fs::create_directories((h / c.banco).parent_path());
  fs::create_directory_symlink(banco.pasta(), h / c.banco);
  if (c.ini != nullptr) std::ofstream(h / c.ini) << "[Profile0]\nName=p\nPath=" << fs::path(c.banco).filename().string() << "\n";

  Fim f = servirNaCasa(casa, kAssinadorTeste, {std::string(kOrigemExtensao) + "/"}, {pedido("listar")});
  const auto r = quadros(f.saida);
  ASSERT_EQ(r.size(), 1u) << f.saida;
  auto vezes = listados(r[0]);
  EXPECT_EQ(vezes[impressaoDe(a1.der)], 1) << r[0];
  EXPECT_EQ(vezes.count(impressaoDe(doCartao.der)), 0u) << r[0];

  Fim d = servirNaCasa(casa, kAssinador, {"diagnostico"}, {});
  EXPECT_EQ(cartao.contar("C_Initialize"), 0) << "a module the sandbox wrote ran in the host";
  EXPECT_NE(d.saida.find("  ~/" + cartao.biblioteca().lexically_relative(h).string() + ", visto em ~/" + c.banco +
                         "/pkcs11.txt: está dentro da pasta do navegador isolado (~/" + c.caixa + ")"),
            std::string::npos)
      << d.saida;
}

INSTANTIATE_TEST_SUITE_P(
    Caixa, CaixaNoHost,
    testing::Values(CaixaDoNavegador{"firefox_snap", "snap/firefox/common/.mozilla/firefox/s.default", "snap/firefox",
                                     "snap/firefox/common/.mozilla/firefox/profiles.ini"},
                    CaixaDoNavegador{"edge_flatpak", ".var/app/com.microsoft.Edge/.pki/nssdb", ".var/app/com.microsoft.Edge",
                                     nullptr}),
    [](const auto& i) { return std::string(i.param.nome); });

}  // namespace
}  // namespace kov::caixa
