// A smart card for tests: a CAC card emulated by libcacard from the identities of an NSS
// database, put into the vpcd reader driver of pcscd over TCP on loopback. Running is
// being in the reader; ending (or being killed) is being pulled out of it.
//
//   cartao-virtual --banco DIR --apelido NICK [--apelido NICK ...] [--porta N]
//                  [--atraso-apdu-ms N] [--retirar-na-assinatura N] [--tentativas N]
//                  [--registro FILE]
//
// The card's PIN is the database's password. libcacard answers a wrong PIN with 6985 and
// keeps no try counter; a real card answers 63Cx (x tries left) and 6983 once blocked, and
// that is what drivers map to "wrong PIN" and "PIN locked". So this program keeps the
// counter and answers as a real card does.
//
// vpcd's messages: a 2-byte big-endian length, then the bytes. One byte is a control code
// (0 power off, 1 power on, 2 reset, 4 send the ATR); anything longer is an APDU.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libcacard.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kNomeLeitor = "Leitor Virtual";

struct Opcoes {
  std::string banco;
  std::vector<std::string> apelidos;
  int porta = 35963;
  int atrasoApduMs = 0;
  int retirarNaAssinatura = 0;  ///< 0: never; n: the n-th signature command pulls the card
  int tentativas = 3;
  std::string registro;
};

[[noreturn]] void falhar(const std::string& texto) {
  std::fprintf(stderr, "cartao-virtual: %s\n", texto.c_str());
  std::exit(2);
}

Opcoes lerOpcoes(int argc, char** argv) {
  Opcoes o;
  for (int i = 1; i < argc; ++i) {
    const std::string nome = argv[i];
    if (i + 1 >= argc) falhar("falta o valor de " + nome);
    const std::string valor = argv[++i];
    if (nome == "--banco") {
      o.banco = valor;
    } else if (nome == "--apelido") {
      o.apelidos.push_back(valor);
    } else if (nome == "--porta") {
      o.porta = std::atoi(valor.c_str());
    } else if (nome == "--atraso-apdu-ms") {
      o.atrasoApduMs = std::atoi(valor.c_str());
    } else if (nome == "--retirar-na-assinatura") {
      o.retirarNaAssinatura = std::atoi(valor.c_str());
    } else if (nome == "--tentativas") {
      o.tentativas = std::atoi(valor.c_str());
    } else if (nome == "--registro") {
      o.registro = valor;
    } else {
      falhar("opção desconhecida: " + nome);
    }
  }
  if (o.banco.empty() || o.apelidos.empty()) falhar("uso: --banco DIR --apelido NICK [...]");
  return o;
}

// One line per event the tests look at, written at once so a reader never sees half a line.
class Registro {
 public:
  explicit Registro(const std::string& arquivo) : arquivo_(arquivo) {}
  void anotar(const std::string& linha) const {
    if (arquivo_.empty()) return;
    std::ofstream(arquivo_, std::ios::app) << linha << '\n';
  }

 private:
  std::string arquivo_;
};

// vpcd writes a message's length and its bytes separately; with Nagle on its side the bytes
// wait for our ACK of the length, which the kernel would hold back for tens of milliseconds.
// Quick-ACK mode does not stay on, so it is asked for before every read.
bool lerTudo(int fd, unsigned char* p, std::size_t n) {
  while (n > 0) {
    const int um = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &um, sizeof um);
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Length and bytes in one write: vpcd reads them as two reads, and with delayed ACKs two
// small segments cost tens of milliseconds per APDU.
bool enviar(int fd, const unsigned char* dados, std::size_t n) {
  std::vector<unsigned char> m{static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n & 0xFF)};
  m.insert(m.end(), dados, dados + n);
  std::size_t feito = 0;
  while (feito < m.size()) {
    const ssize_t w = ::send(fd, m.data() + feito, m.size() - feito, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    feito += static_cast<std::size_t>(w);
  }
  return true;
}

int conectar(int porta) {
  // pcscd loads vpcd, which then listens: keep trying for a while.
  const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) falhar("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(porta));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const int um = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
      return fd;
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= prazo) falhar("o leitor não aceitou a conexão");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The PIN counter of a real card in front of libcacard's VERIFY.
class ContadorPin {
 public:
  explicit ContadorPin(int tentativas) : maximo_(tentativas), restantes_(tentativas) {}

  // Gives true and the answer in `sw` when the card answers without asking libcacard.
  bool antes(std::vector<unsigned char>& sw) const {
    if (restantes_ > 0) return false;
    sw = {0x69, 0x83};
    return true;
  }
  // Rewrites libcacard's answer to a VERIFY; `comPin` false: only the state was asked.
  void depois(bool comPin, std::vector<unsigned char>& resposta, const Registro& reg) {
    if (resposta.size() < 2) return;
    unsigned char& sw1 = resposta[resposta.size() - 2];
    unsigned char& sw2 = resposta[resposta.size() - 1];
    const bool ok = sw1 == 0x90 && sw2 == 0x00;
    if (!comPin) {
      if (!ok) {
        sw1 = 0x63;
        sw2 = static_cast<unsigned char>(0xC0 | restantes_);
      }
      return;
    }
    if (ok) {
      restantes_ = maximo_;
      reg.anotar("pin certo");
      return;
    }
    --restantes_;
    reg.anotar("pin errado");
    sw1 = restantes_ == 0 ? 0x69 : 0x63;
    sw2 = restantes_ == 0 ? 0x83 : static_cast<unsigned char>(0xC0 | restantes_);
  }

 private:
  int maximo_;
  int restantes_;
};

}  // namespace

int main(int argc, char** argv) {
  const Opcoes o = lerOpcoes(argc, argv);
  const Registro reg(o.registro);

  std::string args = "db=\"sql:" + o.banco + "\" use_hw=no soft=(," + kNomeLeitor + ",CAC,";
  for (const auto& a : o.apelidos) args += "," + a;
  args += ")";
  VCardEmulOptions* opcoes = vcard_emul_options(args.c_str());
  if (opcoes == nullptr || vcard_emul_init(opcoes) != VCARD_EMUL_OK) falhar("vcard_emul_init: " + args);
  VReader* leitor = vreader_get_reader_by_name(kNomeLeitor);
  if (leitor == nullptr) falhar("o leitor do libcacard não existe");

  unsigned char atr[64];
  int tamAtr = sizeof atr;
  if (vreader_power_on(leitor, atr, &tamAtr) != VREADER_OK) falhar("vreader_power_on");

  const int fd = conectar(o.porta);
  reg.anotar("inserido");
  ContadorPin pin(o.tentativas);
  int assinaturas = 0;
  std::vector<unsigned char> pedido;
  for (;;) {
    unsigned char tam[2];
    if (!lerTudo(fd, tam, 2)) break;
    pedido.resize(static_cast<std::size_t>(tam[0] << 8 | tam[1]));
    if (!lerTudo(fd, pedido.data(), pedido.size())) break;
    if (pedido.size() == 1) {
      switch (pedido[0]) {
        case 0:
          vreader_power_off(leitor);
          break;
        case 1:
        case 2:
          tamAtr = sizeof atr;
          vreader_power_off(leitor);
          vreader_power_on(leitor, atr, &tamAtr);
          break;
        case 4:
          if (!enviar(fd, atr, static_cast<std::size_t>(tamAtr))) return 0;
          break;
        default:
          break;
      }
      continue;
    }
    if (pedido.size() < 4) {
      // vpcd waits for an answer to anything that is not a control code.
      const unsigned char comprimentoErrado[] = {0x67, 0x00};
      if (!enviar(fd, comprimentoErrado, sizeof comprimentoErrado)) break;
      continue;
    }

    if (o.atrasoApduMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.atrasoApduMs));
    const unsigned char ins = pedido[1];
    // CAC signs with INS 42; P1 80 announces more data, 00 is the last part.
    if (ins == 0x42 && pedido[2] == 0x00) {
      ++assinaturas;
      if (assinaturas == o.retirarNaAssinatura) {
        reg.anotar("retirado na assinatura " + std::to_string(assinaturas));
        ::close(fd);
        return 0;
      }
    }
    std::vector<unsigned char> resposta;
    const bool verify = ins == 0x20;
    if (verify && pin.antes(resposta)) {
      reg.anotar("pin bloqueado");
    } else {
      resposta.resize(65536 + 2);
      int tamResposta = static_cast<int>(resposta.size());
      if (vreader_xfr_bytes(leitor, pedido.data(), static_cast<int>(pedido.size()), resposta.data(), &tamResposta) !=
          VREADER_OK) {
        tamResposta = 2;
        resposta[0] = 0x6F;  // no precise diagnosis
        resposta[1] = 0x00;
      }
      resposta.resize(static_cast<std::size_t>(tamResposta));
      if (verify) pin.depois(pedido.size() > 5, resposta, reg);
      if (ins == 0x42 && pedido[2] == 0x00) reg.anotar("assinatura " + std::to_string(assinaturas));
    }
    if (!enviar(fd, resposta.data(), resposta.size())) break;
  }
  ::close(fd);
  return 0;
}
