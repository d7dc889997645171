// etichetta: ssh
// Il client SSH/SFTP contro il vero sshd di prova su loopback.
#include "sessions/ssh/ssh.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "sessions/host_noti.h"
#include "supporto/supporto.h"

using namespace ormeggio::ssh;
using namespace std::chrono_literals;
using prove::fatto_ssh;

namespace {

ParametriConnessione parametri_password() { return prove::parametri_server_prova(); }

std::shared_ptr<Connessione> connetti() {
    return Connessione::connetti(parametri_password());
}

struct Esito {
    std::string uscita, errori;
    std::optional<int> codice;
};

// Runs a command to completion. It writes the input, then closes the write side, reads both
// streams, waits for the exit status and closes the channel. The timeout is passed separately to
// the read and to the wait, so a stuck command can take up to about twice the timeout.
Esito esegui(Connessione& c, const std::string& comando, std::string_view ingresso = {},
             std::chrono::milliseconds timeout = 30s) {
    Esito e;
    auto canale = c.apri_canale(comando);
    if (!ingresso.empty()) canale->scrivi(ingresso);
    // Without this, commands that read standard input, such as cat or tr, would never see end of
    // input and the read would last until the timeout.
    canale->chiudi_scrittura();
    // Both streams are collected in one call, because a command can block on one stream while the
    // reader waits on the other.
    canale->leggi_tutto(e.uscita, e.errori, timeout);
    // Left empty when no exit status arrives within the timeout, which is why codice is optional.
    e.codice = canale->attendi_uscita(timeout);
    canale->chiudi();
    return e;
}

// Una cartella temporanea sul server, tolta alla fine.
class CartellaRemota {
  public:
    // mktemp prints the path followed by a newline, which is stripped. Empty output throws, so no
    // test runs with an empty directory path, which would make the cleanup rm point at the wrong
    // place.
    explicit CartellaRemota(Connessione& c) : _c(c) {
        _percorso = esegui(c, "mktemp -d \"$HOME/prova-ssh.XXXXXX\"").uscita;
        while (!_percorso.empty() && _percorso.back() == '\n') _percorso.pop_back();
        if (_percorso.empty()) throw std::runtime_error("mktemp remoto fallito");
    }
    // Every exception is swallowed, because a destructor that throws while a failing test unwinds
    // would terminate the whole test binary.
    ~CartellaRemota() {
        try {
            // Se la prova ha fatto cadere la connessione, ne serve una nuova per pulire.
            if (_c.aperta())
                esegui(_c, "rm -rf -- '" + _percorso + "'");
            else
                esegui(*connetti(), "rm -rf -- '" + _percorso + "'");
        } catch (...) {
        }
    }
    const std::string& percorso() const { return _percorso; }

  private:
    // Held by reference, so the connection must outlive this object. Tests declare the connection
    // first, so it is destroyed after the folder is removed.
    Connessione& _c;
    std::string _percorso;
};

// Produces the same bytes for the same seed, eight bytes per generator step. With n = 3*1024*1024
// + 17 the last step starts at 3145744 and copies only the one remaining byte.
std::string dati_casuali(size_t n, unsigned seme) {
    std::mt19937_64 g(seme);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v = g();
        // The min stops the final copy from writing past the end when n is not a multiple of 8.
        std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
    }
    return s;
}

// Un socket in ascolto su loopback che accetta la connessione TCP e poi tace.
struct AscoltoMuto {
    int fd = -1;
    int porta = 0;
    // The address is zero-initialised, so the port is 0 and the kernel picks a free one;
    // getsockname reads it back. The kernel completes the TCP handshake from the backlog, but
    // nothing ever accepts or sends, so the client waits for a banner that never comes.
    AscoltoMuto() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 4);
        socklen_t l = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        porta = ntohs(a.sin_port);
    }
    ~AscoltoMuto() { ::close(fd); }
};

// Borrows a port the kernel has just handed out and returns it only after the listening socket is
// gone, so a connection attempt is refused at once instead of hanging.
int porta_chiusa() {
    AscoltoMuto s;
    int p = s.porta;
    return p;  // il socket si chiude qui: la porta rifiuta
}

}  // namespace

// Every authentication method must reach the same user on the same host. Each case edits its own
// copy of the default parameters.
TEST(Ssh, SiAutenticaConPasswordEConChiavi) {
    struct Caso {
        const char* nome;
        std::function<void(ParametriConnessione&)> prepara;
    } casi[] = {
        {"password", [](ParametriConnessione&) {}},
        {"password come keyboard-interactive",
         [](ParametriConnessione& p) { p.porta = std::stoi(fatto_ssh("PORTA_SOLO_INTERATTIVA")); }},
        {"ed25519 senza passphrase",
         [](ParametriConnessione& p) {
             // The password is cleared so that only the key can authenticate; otherwise a success
             // would prove nothing about the key.
             p.password.reset();
             p.chiave = fatto_ssh("CHIAVE_ED25519");
         }},
        {"ed25519 con passphrase",
         [](ParametriConnessione& p) {
             p.password.reset();
             p.chiave = fatto_ssh("CHIAVE_ED25519_PASSPHRASE");
             p.passphrase = fatto_ssh("PASSPHRASE");
         }},
        // Il server accetta solo firme RSA con SHA-2.
        {"rsa con passphrase",
         [](ParametriConnessione& p) {
             p.password.reset();
             p.chiave = fatto_ssh("CHIAVE_RSA");
             p.passphrase = fatto_ssh("PASSPHRASE");
         }},
    };
    for (auto& caso : casi) {
        // Tags any failure inside the loop with the case name, since all cases share the same
        // assertions.
        SCOPED_TRACE(caso.nome);
        auto p = parametri_password();
        caso.prepara(p);
        auto c = Connessione::connetti(p);
        EXPECT_TRUE(c->aperta());
        // The host fingerprint must match the expected one whatever method was used to log in.
        EXPECT_EQ(c->impronta_host(), fatto_ssh("IMPRONTA_HOST"));
        auto e = esegui(*c, "id -un");
        EXPECT_EQ(e.uscita, fatto_ssh("UTENTE") + "\n");
        EXPECT_EQ(e.codice, 0);
        c->chiudi();
        EXPECT_FALSE(c->aperta());
    }
}

// Starts a private ssh-agent on a socket in a temporary folder and loads the ed25519 key into it.
// It then connects with neither a password nor a key path, so only the agent can provide the
// credential.
TEST(Ssh, SenzaPasswordNeChiaveUsaLAgente) {
    prove::CasaTemporanea casa;
    const std::string presa = casa.percorso() + "/agente.sock";
    auto uscita = prove::esegui_locale("ssh-agent -s -a '" + presa + "'");
    auto i = uscita.find("SSH_AGENT_PID=");
    ASSERT_NE(i, std::string::npos) << uscita;
    // Skips the 14 characters of "SSH_AGENT_PID=". atoi stops at the first non-digit, so only the
    // number is kept.
    const int pid = std::atoi(uscita.c_str() + i + 14);
    // The previous value is copied into a string, because the pointer from getenv may not stay
    // valid after setenv changes the environment.
    const char* prima = std::getenv("SSH_AUTH_SOCK");
    const std::string salvato = prima ? prima : "";
    ::setenv("SSH_AUTH_SOCK", presa.c_str(), 1);
    int stato = -1;
    prove::esegui_locale("ssh-add -q '" + fatto_ssh("CHIAVE_ED25519") + "' 2>&1", &stato);
    EXPECT_EQ(stato, 0);
    auto p = parametri_password();
    p.password.reset();
    // A connection error becomes a test failure instead of leaving the test, so the agent is still
    // killed and the variable restored below.
    try {
        auto c = Connessione::connetti(p);
        EXPECT_EQ(esegui(*c, "id -un").uscita, fatto_ssh("UTENTE") + "\n");
    } catch (const Errore& e) {
        ADD_FAILURE() << e.what();
    }
    ::kill(pid, SIGTERM);
    if (prima)
        ::setenv("SSH_AUTH_SOCK", salvato.c_str(), 1);
    else
        ::unsetenv("SSH_AUTH_SOCK");
}

TEST(Ssh, ConnessioniFalliteHannoUnTesto) {
    // Declared outside the case table because the "server muto" case captures it by reference, and
    // it must keep listening during the loop.
    AscoltoMuto muto;
    struct Caso {
        const char* nome;
        std::function<void(ParametriConnessione&)> prepara;
        const char* atteso;  // parte del testo
    } casi[] = {
        {"password sbagliata", [](ParametriConnessione& p) { p.password = "sbagliata"; },
         "Authentication failed"},
        {"password sbagliata, keyboard-interactive",
         [](ParametriConnessione& p) {
             p.porta = std::stoi(fatto_ssh("PORTA_SOLO_INTERATTIVA"));
             p.password = "sbagliata";
         },
         "Authentication failed"},
        {"porta chiusa", [](ParametriConnessione& p) { p.porta = porta_chiusa(); },
         "Connection refused"},
        {"server muto",
         [&](ParametriConnessione& p) {
             p.porta = muto.porta;
             // The 2-second limit is what the expected message "no answer within 2 s" reports.
             p.timeout_connessione_secondi = 2;
         },
         "no answer within 2 s"},
        {"chiave mancante",
         [](ParametriConnessione& p) {
             p.password.reset();
             p.chiave = "/nessun/posto/id_ed25519";
         },
         "No such file or directory"},
        {"passphrase sbagliata",
         [](ParametriConnessione& p) {
             p.password.reset();
             p.chiave = fatto_ssh("CHIAVE_ED25519_PASSPHRASE");
             p.passphrase = "non questa";
         },
         "passphrase"},
        {"passphrase rsa sbagliata",
         [](ParametriConnessione& p) {
             p.password.reset();
             p.chiave = fatto_ssh("CHIAVE_RSA");
             p.passphrase = "non questa";
         },
         "wrong passphrase"},
        {"senza credenziali", [](ParametriConnessione& p) { p.password.reset(); },
         "No password, key file or SSH agent"},
    };
    // The agent variable is removed for the whole loop, so key-less cases cannot quietly succeed
    // through an agent in the caller's environment. "senza credenziali" also depends on this to
    // get its message.
    const char* agente = std::getenv("SSH_AUTH_SOCK");
    std::string agente_salvato = agente ? agente : "";
    ::unsetenv("SSH_AUTH_SOCK");
    for (auto& caso : casi) {
        SCOPED_TRACE(caso.nome);
        auto p = parametri_password();
        caso.prepara(p);
        auto inizio = std::chrono::steady_clock::now();
        try {
            Connessione::connetti(p);
            ADD_FAILURE() << "connessione riuscita";
        } catch (const Errore& e) {
            EXPECT_NE(std::string(e.what()).find(caso.atteso), std::string::npos) << e.what();
        }
        // Every failure, including the silent server, must be reported in under 10 seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - inizio, 10s);
    }
    if (agente) ::setenv("SSH_AUTH_SOCK", agente_salvato.c_str(), 1);
}

// Un server dei nomi che non risponde mai: la ricerca del nome sta nel limite della
// connessione. Il processo figlio vede un resolv.conf suo, che punta a un socket muto.
TEST(Ssh, NomeSenzaRispostaDalServerDeiNomiScadeNelLimite) {
    // A UDP socket bound to port 53 that never reads. Queries sent to it get no reply, so the
    // resolver keeps waiting. If the bind fails, the test stops and shows the errno text.
    const int muto = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(0x7f4d0001);  // 127.77.0.1
    ASSERT_EQ(::bind(muto, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    const std::string cartella = prove::cartella_temporanea("dns");
    // These options would let the resolver wait up to 30 s per attempt over 3 attempts. A result
    // in under 8 s therefore shows that the connection's own 2-second limit cuts the lookup short.
    prove::scrivi_file(cartella + "/resolv.conf",
                       "nameserver 127.77.0.1\noptions timeout:30 attempts:3\n");
    int stato = 0;
    const auto inizio = std::chrono::steady_clock::now();
    // unshare -m gives the child its own mount namespace, and make-rprivate keeps the bind mount
    // from spreading to the host. Only the child then sees the fake /etc/resolv.conf. The child
    // re-runs this same test binary through /proc/<pid>/exe, filtered to SshDns.Figlio and marked
    // by the environment variable.
    const std::string uscita = prove::esegui_locale(
        "unshare -m sh -c 'mount --make-rprivate / && mount --bind " + cartella +
            "/resolv.conf /etc/resolv.conf && ORMEGGIO_PROVA_DNS=1 exec /proc/" +
            std::to_string(::getpid()) + "/exe --gtest_filter=SshDns.Figlio' 2>&1",
        &stato);
    ::close(muto);
    std::filesystem::remove_all(cartella);
    EXPECT_LT(std::chrono::steady_clock::now() - inizio, 8s);
    // The child reports its result on a line that starts with "ESITO:". That line must carry the
    // lookup error with the 2-second limit.
    EXPECT_NE(uscita.find("ESITO: Cannot resolve sito.ormeggio-prova.test: no answer from the name "
                          "server within 2 s"),
              std::string::npos)
        << uscita;
}

TEST(SshDns, Figlio) {
    // Without the variable set by the parent, this test is skipped, so a normal run never tries to
    // resolve the fake name.
    if (!std::getenv("ORMEGGIO_PROVA_DNS")) GTEST_SKIP() << "solo nel processo figlio";
    ParametriConnessione p;
    p.host = "sito.ormeggio-prova.test";
    p.utente = "nessuno";
    p.password = "x";
    p.timeout_connessione_secondi = 2;
    try {
        Connessione::connetti(p);
        std::printf("ESITO: connessa\n");
    } catch (const Errore& e) {
        std::printf("ESITO: %s\n", e.what());
    }
    // Flushes the result line so it reaches the parent's captured output before the child exits.
    std::fflush(stdout);
}

// Un server che accetta poche sessioni per connessione: i comandi oltre il limite
// aspettano che un canale si chiuda invece di fallire.
TEST(Ssh, OltreLeSessioniDelServerICanaliAspettanoIlLoroTurno) {
    auto p = parametri_password();
    p.porta = std::stoi(fatto_ssh("PORTA_SOLO_INTERATTIVA"));  // MaxSessions 3
    auto c = Connessione::connetti(p);
    // The SFTP channel is opened first and stays open, so it holds one of the server's sessions.
    // The eight commands must share what remains.
    auto sftp = c->apri_sftp();
    std::vector<std::string> uscite(8);
    std::vector<std::thread> thread;
    for (int i = 0; i < 8; ++i)
        thread.emplace_back([&, i] {
            try {
                uscite[i] = esegui(*c, "sleep 0.2; echo " + std::to_string(i)).uscita;
            } catch (const Errore& e) {
                uscite[i] = e.what();
            }
        });
    for (auto& t : thread) t.join();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(uscite[i], std::to_string(i) + "\n");
    // The SFTP channel opened before the queued commands must still work after them.
    EXPECT_EQ(sftp->normalizza("."), fatto_ssh("CASA"));
}

TEST(Ssh, ComandoUscitaErroriStatoEIngresso) {
    auto c = connetti();
    // The last case checks binary output: the shell runs printf '\377\000x', which gives byte
    // 0xFF, a NUL and x. The expected string is built with length 3 so that the embedded NUL is
    // kept.
    struct Caso {
        std::string comando, ingresso, uscita, errori;
        int codice;
    } casi[] = {
        {"echo uno; echo due >&2; exit 3", "", "uno\n", "due\n", 3},
        // Senza ingresso, cat vede subito la fine dello standard input.
        {"cat", "", "", "", 0},
        {"tr a-z A-Z", "ciao\n", "CIAO\n", "", 0},
        {"printf '\\377\\000x'", "", std::string("\377\0x", 3), "", 0},
    };
    for (auto& caso : casi) {
        SCOPED_TRACE(caso.comando);
        auto e = esegui(*c, caso.comando, caso.ingresso, 10s);
        EXPECT_EQ(e.uscita, caso.uscita);
        EXPECT_EQ(e.errori, caso.errori);
        EXPECT_EQ(e.codice, caso.codice);
    }
}

TEST(Ssh, MoltiMegabyteSuUscitaEErroriInsieme) {
    auto c = connetti();
    // Prima tutto su standard error, poi su standard output: chi leggesse un solo
    // flusso alla volta resterebbe fermo per sempre.
    auto e = esegui(
        *c, "head -c 10485760 /dev/zero | tr '\\0' e >&2; head -c 10485760 /dev/zero | tr '\\0' u");
    EXPECT_EQ(e.codice, 0);
    // 10485760 bytes is 10 MiB per stream. find_first_not_of returning npos proves that every byte
    // came through unchanged.
    EXPECT_EQ(e.uscita.size(), 10485760u);
    EXPECT_EQ(e.errori.size(), 10485760u);
    EXPECT_EQ(e.uscita.find_first_not_of('u'), std::string::npos);
    EXPECT_EQ(e.errori.find_first_not_of('e'), std::string::npos);
}

// Un comando che scrive senza fine si ferma al limite di chi legge (o a quello del
// canale) con un errore, invece di riempire la memoria.
TEST(Ssh, UscitaOltreIlLimiteEUnErrore) {
    auto c = connetti();
    struct Caso {
        const char* comando;
        size_t massimo;
    } casi[] = {
        {"head -c 200000 /dev/zero", 65536},
        {"head -c 100000 /dev/zero >&2", 65536},
        {"head -c 300M /dev/zero", USCITA_MASSIMA_COMANDO},
    };
    for (const auto& caso : casi) {
        auto canale = c->apri_canale(caso.comando);
        canale->chiudi_scrittura();
        std::string u, e;
        try {
            // The fourth argument is the byte limit, which esegui never passes.
            canale->leggi_tutto(u, e, 30s, caso.massimo);
            ADD_FAILURE() << caso.comando << ": letti " << u.size() + e.size() << " byte";
        } catch (const Errore& errore) {
            EXPECT_NE(std::string(errore.what()).find("larger than"), std::string::npos)
                << errore.what();
        }
        // The check allows 4u << 20 = 4194304 bytes beyond the limit. For the first case the two
        // strings together must stay under 65536 + 4194304 = 4259840 bytes.
        EXPECT_LE(u.size() + e.size(), caso.massimo + (4u << 20)) << caso.comando;
        canale->chiudi();
    }
    // La connessione serve ancora.
    EXPECT_EQ(esegui(*c, "echo ancora").uscita, "ancora\n");
}

// Con una connessione il processo tiene una password: niente core dump che la scriva.
TEST(Ssh, ConnessoIlProcessoNonLasciaCore) {
    // The process is first made dumpable on purpose, so a 0 read afterwards can only come from
    // connecting.
    ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
    auto c = connetti();
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
}

// Il server ha una chiave ed25519 e una ECDSA; known_hosts ha solo la ECDSA, come
// per un server la cui chiave ed25519 è venuta dopo: si chiede la ECDSA, che è nota.
TEST(Ssh, SiChiedeLaChiaveDelTipoGiaNoto) {
    prove::CasaTemporanea casa;
    const std::string ecdsa = prove::leggi_file(fatto_ssh("CHIAVE_HOST_ECDSA"));
    const std::string ed25519 = prove::leggi_file(fatto_ssh("CHIAVE_HOST_ED25519"));
    // Takes the first space-separated field of the public key line, which is the key type name the
    // server must offer.
    const std::string tipo_ecdsa = ecdsa.substr(0, ecdsa.find(' '));
    std::filesystem::create_directories(casa.percorso() + "/.ssh");
    // Builds the host entry as it is written in known_hosts for this host and port, so each case's
    // line matches the server.
    const std::string nome = ormeggio::nome_nel_file(fatto_ssh("HOST"), std::stoi(fatto_ssh("PORTA")));
    struct Caso {
        std::string noti;  // righe di ~/.ssh/known_hosts
        std::string tipo;  // il tipo che il server deve mostrare
        ormeggio::EsitoHost esito;
    } casi[] = {
        {nome + " " + ecdsa, tipo_ecdsa, ormeggio::EsitoHost::noto},
        {nome + " " + ed25519, "ssh-ed25519", ormeggio::EsitoHost::noto},
        {"", "ssh-ed25519", ormeggio::EsitoHost::sconosciuto},
    };
    for (const auto& c : casi) {
        prove::scrivi_file(casa.percorso() + "/.ssh/known_hosts", c.noti);
        auto p = parametri_password();
        p.algoritmi_host = ormeggio::algoritmi_preferiti;
        std::optional<ChiaveHost> vista;
        // Records the key the server offered and accepts it by returning true, so connetti
        // completes and the key can be checked afterwards.
        p.verifica_host = [&](const ChiaveHost& k) {
            vista = k;
            return true;
        };
        Connessione::connetti(p);
        ASSERT_TRUE(vista) << c.noti;
        EXPECT_EQ(vista->tipo, c.tipo) << c.noti;
        // The recorded key is checked against the known_hosts file just written. With an empty
        // file the server offers ed25519, and the result must be sconosciuto.
        EXPECT_EQ(ormeggio::verifica_host(*vista).esito, c.esito) << c.noti;
    }
}

TEST(Ssh, UnComandoCheNonFinisceScadeAlTermine) {
    auto c = connetti();
    auto canale = c->apri_canale("sleep 60");
    canale->chiudi_scrittura();
    auto inizio = std::chrono::steady_clock::now();
    // sleep 60 cannot exit within one second, so no status is returned.
    EXPECT_EQ(canale->attendi_uscita(1s), std::nullopt);
    std::string u, e;
    try {
        canale->leggi_tutto(u, e, 1s);
        ADD_FAILURE() << "nessun errore allo scadere";
    } catch (const Errore& err) {
        EXPECT_STRNE(err.what(), "");
    }
    // Both 1-second waits together must finish well under 5 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - inizio, 5s);
    canale->chiudi();
    // La connessione resta buona per il comando seguente.
    EXPECT_EQ(esegui(*c, "echo ancora").uscita, "ancora\n");
}

TEST(Ssh, ChiudereUnComandoSenzaStatoDiUscitaNonAspetta) {
    auto c = connetti();
    // Chiude uscita ed errori ma non esce: la fine dei dati arriva, lo stato no.
    auto canale = c->apri_canale("exec >&- 2>&-; sleep 60");
    canale->chiudi_scrittura();
    std::string u, e;
    // The closed streams deliver end of data, so the read returns normally even though the process
    // is still sleeping.
    canale->leggi_tutto(u, e, 5s);
    EXPECT_EQ(canale->attendi_uscita(500ms), std::nullopt);
    auto inizio = std::chrono::steady_clock::now();
    canale->chiudi();
    // Closing must not wait for an exit status that will never come.
    EXPECT_LT(std::chrono::steady_clock::now() - inizio, 2s);
    EXPECT_EQ(esegui(*c, "echo dopo").uscita, "dopo\n");
}

// The shell's parent is the per-session sshd process. Killing it drops the whole connection, not
// just the channel.
TEST(Ssh, ConnessioneCadutaDuranteUnComandoDaErrore) {
    auto c = connetti();
    // Il processo sshd della sessione muore mentre il comando è in corso.
    auto canale = c->apri_canale("echo pronto; sleep 0.5; kill -9 $PPID; sleep 30");
    canale->chiudi_scrittura();
    std::string u, e;
    auto inizio = std::chrono::steady_clock::now();
    try {
        canale->leggi_tutto(u, e, 30s);
        ADD_FAILURE() << "letto fino alla fine: " << u;
    } catch (const Errore& err) {
        EXPECT_STRNE(err.what(), "");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - inizio, 10s);
    // After the drop, the connection reports itself closed, and both new channels and new SFTP
    // sessions throw.
    EXPECT_FALSE(c->aperta());
    EXPECT_THROW(c->apri_canale("true"), Errore);
    EXPECT_THROW(c->apri_sftp(), Errore);
}

TEST(Ssh, ChiudereDaUnAltroThreadFermaIComandiInCorso) {
    auto c = connetti();
    auto sftp = c->apri_sftp();
    std::atomic<int> errori{0};
    std::vector<std::thread> thread;
    for (int i = 0; i < 4; ++i) {
        // Each thread holds its own shared_ptr copy, so the connection stays alive while the
        // threads still use it.
        thread.emplace_back([c, &errori] {
            try {
                auto canale = c->apri_canale("sleep 30");
                std::string u, e;
                canale->leggi_tutto(u, e, 30s);
            } catch (const Errore& e) {
                // Only errors with a non-empty message are counted, so all four threads must end
                // with a readable error.
                if (*e.what()) ++errori;
            }
        });
    }
    // The pause gives the threads time to open their channels and block in the read before the
    // connection is closed.
    std::this_thread::sleep_for(500ms);
    auto inizio = std::chrono::steady_clock::now();
    c->chiudi();
    for (auto& t : thread) t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - inizio, 5s);
    EXPECT_EQ(errori, 4);
    // An SFTP session opened before the close must fail too.
    EXPECT_THROW(sftp->stat("."), Errore);
    EXPECT_THROW(c->apri_canale("true"), Errore);
}

TEST(Ssh, SftpAndataERitornoConNomeOstile) {
    auto c = connetti();
    auto sftp = c->apri_sftp();
    CartellaRemota cartella(*c);
    prove::CasaTemporanea casa;
    // The name mixes a space, both quote kinds, $( ), backticks, a backslash, a non-ASCII letter
    // and a newline. Any shell interpretation of it would create a file named x, which the final
    // ls -A check would catch.
    const std::string nome = "a b'c\"$(touch x);`id`\\ é\n.txt";
    // 17 bytes over 3 MiB, so the transfer ends with a partial block.
    const std::string contenuto = dati_casuali(3 * 1024 * 1024 + 17, 7);
    const std::string locale = casa.percorso() + "/origine";
    prove::scrivi_file(locale, contenuto);

    const std::string remoto = cartella.percorso() + "/" + nome;
    uint64_t ultimo = 0;
    // The last progress value reported must equal the file size.
    sftp->invia(locale, remoto, [&](uint64_t n) { ultimo = n; });
    EXPECT_EQ(ultimo, contenuto.size());

    auto voci = sftp->elenca(cartella.percorso());
    ASSERT_EQ(voci.size(), 1u);
    EXPECT_EQ(voci[0].nome, nome);
    EXPECT_EQ(voci[0].dimensione, contenuto.size());
    EXPECT_FALSE(voci[0].e_cartella());
    EXPECT_GT(voci[0].modificato, 0);

    const std::string ritorno = casa.percorso() + "/ritorno";
    sftp->ricevi(remoto, ritorno);
    EXPECT_TRUE(prove::leggi_file(ritorno) == contenuto);

    auto f = sftp->apri_lettura(remoto);
    std::string letto;
    char buf[10000];
    while (size_t n = f->leggi(buf, sizeof buf)) letto.append(buf, n);
    // Closes the remote handle before the file is changed and removed below.
    f.reset();
    EXPECT_TRUE(letto == contenuto);

    sftp->chmod(remoto, 0600);
    // Masking with 07777 drops the file type bits and keeps only the permission bits.
    EXPECT_EQ(sftp->stat(remoto).modo & 07777, 0600u);
    // The link points to a name that does not exist. lstat sees the link itself, while stat
    // follows it and fails.
    esegui(*c, "ln -s nessuno '" + cartella.percorso() + "/collegamento'");
    EXPECT_TRUE(sftp->lstat(cartella.percorso() + "/collegamento").e_collegamento());
    EXPECT_THROW(sftp->stat(cartella.percorso() + "/collegamento"), Errore);

    sftp->crea_cartella(cartella.percorso() + "/sotto", 0750);
    auto sotto = sftp->stat(cartella.percorso() + "/sotto");
    EXPECT_TRUE(sotto.e_cartella());
    EXPECT_EQ(sotto.modo & 0777, 0750u);
    sftp->rimuovi_cartella(cartella.percorso() + "/sotto");
    sftp->rimuovi(remoto);
    sftp->rimuovi(cartella.percorso() + "/collegamento");
    EXPECT_TRUE(sftp->elenca(cartella.percorso()).empty());
    EXPECT_EQ(sftp->normalizza("."), fatto_ssh("CASA"));
    // Nessun file di nome "x" creato dal nome ostile.
    EXPECT_EQ(esegui(*c, "ls -A '" + cartella.percorso() + "'").uscita, "");
}

// Un invio interrotto a metà lascia in coda scritture che non devono finire nel file
// aperto dopo (il server può dargli la stessa maniglia).
TEST(Ssh, UnInvioInterrottoNonScriveNelFileSeguente) {
    auto c = connetti();
    auto sftp = c->apri_sftp();
    CartellaRemota cartella(*c);
    prove::CasaTemporanea casa;
    // The callback throws at its first progress report, aborting the 16 MiB upload with writes
    // still pending.
    prove::scrivi_file(casa.percorso() + "/grande", dati_casuali(16 * 1024 * 1024, 5));
    prove::scrivi_file(casa.percorso() + "/piccolo", "otto byt");
    EXPECT_THROW(sftp->invia(casa.percorso() + "/grande", cartella.percorso() + "/a",
                             [](uint64_t) { throw Errore("interrotto"); }),
                 Errore);
    sftp->invia(casa.percorso() + "/piccolo", cartella.percorso() + "/b");
    // The pause gives any leftover writes from the aborted upload time to arrive. If they reached
    // b, its size would no longer be 8.
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(sftp->stat(cartella.percorso() + "/b").dimensione, 8u);
    EXPECT_EQ(esegui(*c, "cat '" + cartella.percorso() + "/b'").uscita, "otto byt");
}

TEST(Ssh, ErroriSftpLeggibili) {
    auto c = connetti();
    auto sftp = c->apri_sftp();
    CartellaRemota cartella(*c);
    prove::CasaTemporanea casa;
    // A server path this user cannot read or write, used for the permission cases.
    const std::string sito = fatto_ssh("SITO");
    prove::scrivi_file(casa.percorso() + "/f", "x");
    // Gives the directory a file so that removing it must fail.
    esegui(*c, "mkdir '" + cartella.percorso() + "/piena' && touch '" + cartella.percorso() +
                   "/piena/f'");
    struct Caso {
        const char* nome;
        std::function<void()> azione;
        const char* atteso;
    } casi[] = {
        {"stat mancante", [&] { sftp->stat(cartella.percorso() + "/manca"); }, "No such file"},
        {"elenco protetto", [&] { sftp->elenca(sito); }, "Permission denied"},
        {"invio protetto", [&] { sftp->invia(casa.percorso() + "/f", sito + "/nuovo"); },
         "Permission denied"},
        {"locale mancante",
         [&] { sftp->invia(casa.percorso() + "/manca", cartella.percorso() + "/x"); },
         "No such file or directory"},
        {"ricezione mancante",
         [&] { sftp->ricevi(cartella.percorso() + "/manca", casa.percorso() + "/giu"); },
         "No such file"},
        {"cartella non vuota", [&] { sftp->rimuovi_cartella(cartella.percorso() + "/piena"); },
         "Failure"},
    };
    for (auto& caso : casi) {
        SCOPED_TRACE(caso.nome);
        try {
            caso.azione();
            ADD_FAILURE() << "nessun errore";
        } catch (const Errore& e) {
            EXPECT_NE(std::string(e.what()).find(caso.atteso), std::string::npos) << e.what();
        }
    }
    // Una ricezione fallita non lascia un file locale a metà.
    EXPECT_FALSE(std::filesystem::exists(casa.percorso() + "/giu"));
    // Dopo gli errori il canale SFTP funziona ancora.
    EXPECT_EQ(sftp->normalizza("."), fatto_ssh("CASA"));
}

TEST(Ssh, ComandiDaMoltiThreadDuranteUnInvio) {
    auto c = connetti();
    auto sftp = c->apri_sftp();
    CartellaRemota cartella(*c);
    prove::CasaTemporanea casa;
    const std::string locale = casa.percorso() + "/grande";
    // 64 MiB, so the upload is still running while the other threads work.
    prove::scrivi_file(locale, dati_casuali(64 * 1024 * 1024, 11));
    const std::string remoto = cartella.percorso() + "/grande";

    std::atomic<bool> invio_finito{false};
    // Written only by the upload thread and read after join, so it needs no lock.
    std::string errore_invio;
    std::thread invio([&] {
        try {
            sftp->invia(locale, remoto);
        } catch (const Errore& e) {
            errore_invio = e.what();
        }
        invio_finito = true;
    });
    std::atomic<int> riusciti{0}, durante{0};
    std::vector<std::string> errori(8);
    std::vector<std::thread> thread;
    for (int t = 0; t < 8; ++t) {
        thread.emplace_back([&, t] {
            try {
                for (int i = 0; i < 20; ++i) {
                    auto e = esegui(*c, "echo " + std::to_string(t * 100 + i));
                    if (e.codice == 0 && e.uscita == std::to_string(t * 100 + i) + "\n") ++riusciti;
                    // Counts commands that finished before the upload did, which shows they were
                    // not queued behind it.
                    if (!invio_finito) ++durante;
                    auto v = sftp->stat(cartella.percorso());
                    if (!v.e_cartella()) errori[t] = "stat sbagliato";
                }
            } catch (const Errore& e) {
                errori[t] = e.what();
            }
        });
    }
    for (auto& t : thread) t.join();
    invio.join();
    for (auto& e : errori) EXPECT_EQ(e, "");
    EXPECT_EQ(errore_invio, "");
    // 8 threads times 20 commands each.
    EXPECT_EQ(riusciti, 160);
    EXPECT_GT(durante, 0) << "nessun comando è passato durante l'invio";
    // The first 64 characters of the sha256sum output are the hex digest, so the two strings
    // compare only the content.
    auto somma_locale = prove::esegui_locale("sha256sum < '" + locale + "'").substr(0, 64);
    auto somma_remota = esegui(*c, "sha256sum < '" + remoto + "'").uscita.substr(0, 64);
    EXPECT_EQ(somma_locale, somma_remota);
}
